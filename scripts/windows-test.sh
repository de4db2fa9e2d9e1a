#!/bin/sh
# The Windows build under Wine: cross-builds build-windows (korvid_ingest.dll, korvid-ingest.exe,
# ordinal_host.exe), checks the DLL, and runs the Windows programs under Wine against Linux clients
# over loopback: literal RTSP replies, publishing over UDP and TCP (korvid-publish) and UDP (ffmpeg)
# recorded byte for byte, MEASURE_BANDWIDTH, the DLL loaded by ordinal, and clean stops and starts.
# Exits non-zero, with the Wine program's output, on any failure.
#   KORVID_LINUX_BUILD  a Linux build directory for korvid-publish, rtsp_probe and recording_check
#                       (default: build-test when configured, else build-wine-tools); built there
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
win=$top/build-windows
run=$win/wine-run
export WINEPREFIX="$win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Console programs need no display; without one Wine never opens a window either.
unset DISPLAY WAYLAND_DISPLAY

# ----- the checks, run inside the loopback-only namespace -----

if [ "${1:-}" = --checks ]; then
  tools=$2
  pids=""
  # Only the Wine processes started here; the caller ends this prefix's wineserver afterwards.
  trap 'for p in $pids; do kill -KILL "$p" 2>/dev/null || true; done' EXIT

  fail() {  # message, log files to show...
    echo "FAILED: $1"
    shift
    for f in "$@"; do
      echo "--- $(basename "$f"):"
      cat "$f" 2>/dev/null || true
    done
    exit 1
  }

  wait_for() {  # log, extended regular expression, seconds, what[, pid of the writer]
    deadline=$(($(date +%s) + $3))
    until grep -Eq "$2" "$1" 2>/dev/null; do
      [ "$(date +%s)" -lt "$deadline" ] || fail "no $4 within $3 s" "$1"
      if [ -n "${5:-}" ] && ! running "$5"; then
        status=0
        wait "$5" || status=$?
        fail "no $4: the program ended with status $status" "$1"
      fi
      sleep 0.1
    done
  }

  running() {  # pid: false once it has exited (a zombie counts as exited)
    [ -r "/proc/$1/stat" ] || return 1
    [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -c1)" != Z ]
  }

  start_windows() {  # name, program, arguments...: sets pid, output in $run/name.log
    name=$1; program=$2; shift 2
    wine "$win/$program" "$@" >"$run/$name.log" 2>&1 </dev/null &
    pid=$!
    pids="$pids $pid"
  }

  wait_exit() {  # pid, log, seconds: the program must end by itself within them, and succeed
    deadline=$(($(date +%s) + $3))
    while running "$1"; do
      [ "$(date +%s)" -lt "$deadline" ] || fail "$(basename "$2" .log) did not exit within $3 s" "$2"
      sleep 0.1
    done
    status=0
    wait "$1" || status=$?
    pids=$(for p in $pids; do [ "$p" = "$1" ] || printf ' %s' "$p"; done)
    [ "$status" = 0 ] || fail "$(basename "$2" .log) exited with status $status" "$2"
  }

  # Ctrl-C: Wine hands SIGINT to the program's console control handlers.
  stop_windows() {  # pid, log, seconds
    kill -INT "$1"
    wait_exit "$@"
  }

  # Windows programs end their lines with CR LF.
  url_of() {  # log, pattern before the URL
    tr -d '\r' <"$1" | sed -n "s|.*$2\(rtsp://[^ ]*\).*|\1|p" | head -n 1
  }

  port_of() {
    echo "$1" | sed 's|^rtsp://[^/]*:\([0-9]*\)/.*$|\1|'
  }

  # ingest log, publisher name: waits for the newest session's files and compares them with the
  # source; further options go to recording_check.
  check_recording() {
    log=$1; publisher=$2; shift 2
    id=$(sed -n 's/^session \([0-9A-F]\{8\}\) started.*/\1/p' "$log" | tail -n 1)
    [ -n "$id" ] && [ "$id" != "$last_session" ] || fail "no session of $publisher started" "$log"
    last_session=$id
    wait_for "$log" "^session $id: wrote .*-video\\.h264" 15 "end of session $id's video file"
    wait_for "$log" "^session $id: wrote .*-audio\\.aac" 15 "end of session $id's audio file"
    "$tools/recording_check" "$@" "$run/media.h264" "$run/media.aac" \
      "$run/record/$id-video.h264" "$run/record/$id-audio.aac" >"$run/check.log" 2>&1 ||
      fail "the recording of $publisher differs from its source" "$run/check.log" "$log"
  }

  publish() {  # transport, stream name, server log
    timeout 60 "$tools/korvid-publish" --quiet --video "$run/media.h264" --audio "$run/media.aac" \
      --transport "$1" "rtsp://127.0.0.1:$port/live/$2" >"$run/publish.log" 2>&1 ||
      fail "korvid-publish over $1 failed" "$run/publish.log" "$3"
  }

  start_ingest() {  # sets ingest, port
    start_windows "ingest$1" korvid-ingest.exe --record "Z:$run/record"
    ingest=$pid
    wait_for "$run/ingest$1.log" 'listening on rtsp://' 60 "URL from korvid-ingest.exe" "$ingest"
    url=$(url_of "$run/ingest$1.log" 'listening on ')
    port=$(port_of "$url")
    echo "korvid-ingest.exe: $url"
  }

  stop_ingest() {
    stop_windows "$ingest" "$run/ingest$1.log" 20
    grep -q '^korvid-ingest: stopped' "$run/ingest$1.log" ||
      fail "korvid-ingest.exe did not stop cleanly" "$run/ingest$1.log"
  }

  # The frame timestamps must be on the host's tick clock (timeGetTime), which the tool's ts-lag
  # compares them with: a second off means a wrong clock or offset, transit takes milliseconds.
  check_lag() {  # ingest log
    lag=$(tr -d '\r' <"$1" | sed -n 's/.*, ts-lag \(-\{0,1\}[0-9]*\) ms$/\1/p' |
      awk '{ if ($1 < 0) $1 = -$1; if ($1 > max) max = $1 } END { if (NR) print max }')
    [ -n "$lag" ] || fail "no status lines with ts-lag" "$1"
    [ "$lag" -lt 1000 ] || fail "frame timestamps $lag ms off the tick clock" "$1"
    echo "ok b. frame timestamps on the tick clock (ts-lag at most $lag ms)"
  }

  # The Windows half of the platform layer against Winsock itself.
  start_windows platform platform_check.exe
  wait_exit "$pid" "$run/platform.log" 60
  echo "ok platform layer on Winsock: $(tr -d '\r' <"$run/platform.log" | tail -n 1)"

  # The host tool, recording every session; then once more on the port that the first one freed.
  last_session=""
  start_ingest 1
  first_port=$port
  timeout 60 "$tools/rtsp_probe" "$port" >"$run/probe.log" 2>&1 ||
    fail "wrong RTSP replies" "$run/probe.log" "$run/ingest1.log"
  echo "ok a. literal replies: OPTIONS, 405 unknown method, 454 unknown session, 461 RTP/AVP/QUIC"
  for transport in udp tcp; do
    publish "$transport" "$transport" "$run/ingest1.log"
    check_recording "$run/ingest1.log" "korvid-publish over $transport"
    echo "ok b. korvid-publish over $transport recorded byte for byte ($(sed "s/^ *//" "$run/check.log"))"
  done
  stop_ingest 1
  check_lag "$run/ingest1.log"

  start_ingest 2
  [ "$port" = "$first_port" ] ||
    fail "the second korvid-ingest.exe got port $port, not the first one's $first_port" "$run/ingest2.log"
  timeout 60 ffmpeg -nostdin -hide_banner -loglevel warning -re -i "$run/media.mp4" -c copy \
    -f rtsp -rtsp_transport udp "rtsp://127.0.0.1:$port/live/ffmpeg" >"$run/ffmpeg.log" 2>&1 ||
    fail "ffmpeg could not publish" "$run/ffmpeg.log" "$run/ingest2.log"
  check_recording "$run/ingest2.log" "ffmpeg over udp" --unsent-audio-tail
  echo "ok b. ffmpeg over udp recorded byte for byte ($(sed "s/^ *//" "$run/check.log"))"
  timeout 60 "$tools/korvid-publish" --measure 2 "rtsp://127.0.0.1:$port/live/measure" >"$run/measure.log" 2>&1 &&
    grep -q '^uplink: [0-9]* kbit/s' "$run/measure.log" ||
    fail "MEASURE_BANDWIDTH failed" "$run/measure.log" "$run/ingest2.log"
  echo "ok c. MEASURE_BANDWIDTH: $(grep '^uplink' "$run/measure.log")"
  stop_ingest 2
  check_lag "$run/ingest2.log"

  # The DLL loaded by a host that finds the four functions by ordinal alone; it stops the server
  # by itself after the first session's end.
  start_windows ordinal ordinal_host.exe 60 1
  ordinal=$pid
  wait_for "$run/ordinal.log" 'url: rtsp://' 60 "URL from ordinal_host.exe" "$ordinal"
  port=$(port_of "$(url_of "$run/ordinal.log" 'url: ')")
  publish tcp ordinal "$run/ordinal.log"
  wait_exit "$ordinal" "$run/ordinal.log" 20
  frames=$(tr -d '\r' <"$run/ordinal.log" | grep '^frames: ' | tail -n 1)
  echo "$frames" | grep -Eq '^frames: video=[1-9][0-9]* audio=[1-9][0-9]* bytes=[1-9][0-9]*' ||
    fail "ordinal_host.exe received no video or audio frames" "$run/ordinal.log"
  echo "ok d. ordinal_host.exe (exports by ordinal): $frames"
  echo "ok e. clean stops with status 0 (korvid-ingest.exe twice on Ctrl-C, ordinal_host.exe by itself) and a restart on the freed port $first_port"
  exit 0
fi

# ----- build, prefix and media, then the checks -----

started=$(date +%s)
"$top/scripts/install-deps.sh" windows
jobs=$(nproc)

echo "-- build-windows (MinGW-w64)"
cmake -S "$top" -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$win" -j "$jobs"
for f in korvid_ingest.dll korvid-ingest.exe ordinal_host.exe platform_check.exe; do
  [ -f "$win/$f" ] || { echo "FAILED: build-windows has no $f"; exit 1; }
done
# (the build itself checks the DLL's exports and imports: scripts/check-windows-dll.sh)

tools=${KORVID_LINUX_BUILD:-}
if [ -z "$tools" ]; then
  tools=$top/build-test
  [ -f "$tools/build.ninja" ] || tools=$top/build-wine-tools
fi
if [ ! -f "$tools/build.ninja" ]; then
  cmake -S "$top" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVID_TESTS=OFF \
    -DKORVID_BENCH=OFF >/dev/null
fi
cmake --build "$tools" -j "$jobs" --target korvid-publish rtsp_probe recording_check >/dev/null

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "-- making the Wine prefix $WINEPREFIX"
  rm -rf "$WINEPREFIX"
  wineboot -i >"$win/wineboot.log" 2>&1 || { cat "$win/wineboot.log"; echo "FAILED: wineboot"; exit 1; }
  # The registry is on disk once the prefix's server has gone.
  wineserver -w
fi

rm -rf "$run"
mkdir -p "$run/record"
# Three seconds of H.264 and AAC, and the elementary streams the publishers read, taken from it.
ffmpeg_quiet="-nostdin -hide_banner -loglevel error -y"
# shellcheck disable=SC2086
ffmpeg $ffmpeg_quiet -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t 3 -pix_fmt yuv420p -g 25 -bf 0 -c:v libx264 -c:a aac -b:a 64k "$run/media.mp4"
# shellcheck disable=SC2086
ffmpeg $ffmpeg_quiet -i "$run/media.mp4" -c:v copy -bsf:v h264_mp4toannexb -an -f h264 "$run/media.h264"
# shellcheck disable=SC2086
ffmpeg $ffmpeg_quiet -i "$run/media.mp4" -c:a copy -vn -f adts "$run/media.aac"

# Sockets only on a loopback of its own where that is allowed, as in scripts/test.sh.
status=0
if unshare -n true 2>/dev/null; then
  unshare -n sh -c 'ip link set lo up && exec sh "$@"' isolated "$0" --checks "$tools" || status=$?
else
  echo "note: no network namespace available; running on the host's loopback" >&2
  sh "$0" --checks "$tools" || status=$?
fi
# Whatever Wine left running in this prefix (and only this one).
wineserver -k 2>/dev/null || true
[ "$status" = 0 ] || exit "$status"
echo "windows tests passed ($(($(date +%s) - started)) s)"
