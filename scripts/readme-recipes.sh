#!/bin/sh
# Runs the README's publishing commands exactly as written, against each other: the blocks marked
# "<!-- recipe: NAME -->" are read from README.md, so the README and this check cannot drift apart.
# In a scratch directory where "build" is the build directory given, it makes the media (recipe
# "media"), starts each korvid-ingest of recipe "server" and publishes with every command of the
# recipes "ffmpeg", "gstreamer" and "korvid-publish". Each session must start with H.264 and AAC,
# show frames of both tracks and end with frames; with --record each track's file must exist, be
# non-empty and decode without errors under ffprobe. Also builds and runs the README's C host
# (recipe "host"). Runs in a loopback-only network namespace (it enters one when it can).
#   readme-recipes.sh BUILD_DIR
#   KORVID_README_STRICT_DECODE=1  decode errors in recordings of korvid-publish's generated
#                                  pattern fail too (otherwise they are only reported)
set -eu
[ $# = 1 ] || { echo "usage: readme-recipes.sh BUILD_DIR" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
strict=${KORVID_README_STRICT_DECODE:-0}

# The recipes use the fixed port 8554: only a namespace of its own guarantees that it is free.
if [ -z "${KORVID_README_ISOLATED:-}" ] && ip -o link show | grep -qv ': lo:'; then
  if unshare -n true 2>/dev/null; then
    # shellcheck disable=SC2016
    KORVID_README_ISOLATED=1 exec unshare -n sh -c 'ip link set lo up && exec sh "$0" "$@"' "$0" "$@"
  fi
  echo "note: no network namespace available; running on the host's loopback" >&2
fi

for tool in korvid-ingest korvid-publish libkorvid_ingest.so; do
  [ -e "$build/$tool" ] || { echo "FAILED: readme recipes: $build has no $tool"; exit 1; }
done
for program in ffmpeg ffprobe gst-launch-1.0 timeout cc; do
  command -v "$program" >/dev/null || { echo "FAILED: readme recipes: $program is not installed"; exit 1; }
done

work=$(mktemp -d)
server_pid=""
cleanup() {
  status=$?
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  if [ "$status" = 0 ]; then rm -rf "$work"; else echo "(logs kept in $work)"; fi
}
trap cleanup EXIT
scratch=$work/checkout
mkdir "$scratch" "$work/logs"
# The README's paths are relative to the checkout: build/ becomes the build directory given.
ln -s "$build" "$scratch/build"
ln -s "$top/include" "$scratch/include"
ln -s "$top/tests" "$scratch/tests"

# Prints the commands of a recipe block, one a line: continuation lines joined, comments, blank and
# comment-only lines left out.
recipe() {
  awk -v marker="<!-- recipe: $1 -->" '
    $0 == marker { want = 1; next }
    want { block = ($0 == "```sh"); want = 0; next }
    block && /^```$/ { exit }
    block && command == "" && /^[ \t]*(#.*)?$/ { next }
    block { if (sub(/\\$/, "")) { command = command $0; next } }
    block { $0 = command $0; command = ""; sub(/[ \t]+#[^\047"]*$/, ""); print }
  ' "$top/README.md"
}

current=""
fail() {
  echo "FAILED: readme recipe ${current:-?}: $1"
  for f in "$work/logs/recipe.log" "$work/logs/server.log"; do
    [ -s "$f" ] || continue
    echo "--- $(basename "$f") (last lines, without readData):"
    grep -v '^readData ' "$f" | tail -n 25
  done
  exit 1
}

for name in media server host ffmpeg gstreamer korvid-publish; do
  recipe "$name" >"$work/recipe-$name"
  [ -s "$work/recipe-$name" ] || { current=$name; fail "README.md has no \`\`\`sh block after <!-- recipe: $name -->"; }
done

# A recipe's command, run from the scratch checkout with its output in logs/recipe.log; its exit
# status is left in code.
run_command() {  # seconds command
  set +e
  (cd "$scratch" && timeout "$1" sh -c "$2") </dev/null >"$work/logs/recipe.log" 2>&1
  code=$?
  set -e
}

judge() {  # seconds
  [ "$code" = 0 ] || { [ "$code" = 124 ] && fail "still running after $1 s"; fail "exited with status $code"; }
}

run() {  # seconds command
  run_command "$@"
  judge "$1"
}

# gst-launch's rtspclientsink over TCP sometimes hangs inside GStreamer after the end of the
# stream. Such a publisher, still running when its time is up, passes if the server has already
# ended its one new session (in $work/new) with frames: everything was sent and taken.
hung_after_its_session() {  # command
  case $1 in gst-launch-1.0*) ;; *) return 1 ;; esac
  [ "$(wc -l <"$work/new")" = 1 ] || return 1
  grep -Eq "^session $(cat "$work/new") ended: [1-9][0-9]* frames$" "$work/logs/server.log"
}

running() {  # pid: false once it has exited (a zombie counts as exited)
  [ -r "/proc/$1/stat" ] || return 1
  [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -c1)" != Z ]
}

start_server() {  # command
  current="server '$1'"
  : >"$work/logs/recipe.log"
  (cd "$scratch" && eval "exec $1") </dev/null >"$work/logs/server.log" 2>&1 &
  server_pid=$!
  deadline=$(($(date +%s) + 10))
  until grep -q '^korvid-ingest: listening on rtsp://' "$work/logs/server.log"; do
    running "$server_pid" || fail "ended before printing its URL"
    [ "$(date +%s)" -lt "$deadline" ] || fail "no URL within 10 s"
    sleep 0.1
  done
  grep -q '^korvid-ingest: listening on rtsp://[^/]*:8554/$' "$work/logs/server.log" ||
    fail "not on port 8554, which the recipes use"
}

stop_server() {
  kill -TERM "$server_pid"
  deadline=$(($(date +%s) + 10))
  while running "$server_pid"; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "did not stop within 10 s of SIGTERM"
    sleep 0.1
  done
  code=0
  wait "$server_pid" || code=$?
  server_pid=""
  [ "$code" = 0 ] || fail "exited with status $code after SIGTERM"
  grep -q '^korvid-ingest: stopped$' "$work/logs/server.log" || fail "did not print that it stopped"
}

started_sessions() {
  sed -n 's/^session \([0-9A-F]\{8\}\) started: .*/\1/p' "$work/logs/server.log" | sort
}

# Publishes with one command; the session it started is appended to logs/sessions as "ID command".
publish() {  # command
  current="'$1'"
  started_sessions >"$work/before"
  run_command 30 "$1"
  started_sessions | comm -13 "$work/before" - >"$work/new"
  if [ "$code" = 124 ] && hung_after_its_session "$1"; then
    echo "   (GStreamer did not exit after the end of its stream; its session had ended, with frames)"
  else
    judge 30
  fi
  case $1 in
    *--measure*)
      grep -Eq '^uplink: [1-9][0-9]* kbit/s$' "$work/logs/recipe.log" || fail "printed no uplink rate"
      [ ! -s "$work/new" ] || fail "started a session"
      echo "ok $1: $(grep '^uplink:' "$work/logs/recipe.log")"
      return ;;
  esac
  [ "$(wc -l <"$work/new")" = 1 ] || fail "started $(wc -l <"$work/new") sessions, not 1"
  echo "$(cat "$work/new") $1" >>"$work/logs/sessions"
}

# The video frames that ffprobe decodes from a file.
video_frames() {
  ffprobe -v error -select_streams v:0 -count_frames -show_entries stream=nb_read_frames -of csv=p=0 "$1" 2>/dev/null
}

# ffprobe's verdict on one recording; errors fail unless the track is korvid-publish's pattern
# and KORVID_README_STRICT_DECODE is not 1. The video of a file a recipe names must arrive whole.
probe() {  # file generated(0|1) [source file]
  set +e
  ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of compact=p=0 "$1" \
    >"$work/probe.out" 2>"$work/probe.err"
  code=$?
  set -e
  summary="$(basename "$1"): $(tr '\n' ' ' <"$work/probe.out")"
  errors=$(wc -l <"$work/probe.err")
  if [ "$code" = 0 ] && [ "$errors" = 0 ] && grep -q 'nb_read_frames=[1-9]' "$work/probe.out"; then
    echo "   ffprobe $summary"
    if [ -n "${3:-}" ]; then
      sent=$(video_frames "$scratch/$3")
      got=$(sed -n 's/.*nb_read_frames=\([0-9]*\).*/\1/p' "$work/probe.out")
      [ "$got" = "$sent" ] || fail "$(basename "$1") decodes to $got frames, $3 to $sent"
    fi
    return
  fi
  echo "   ffprobe $summary(status $code, $errors error lines:)"
  head -n 5 "$work/probe.err" | sed 's/^/     /'
  if [ "$2" = 1 ] && [ "$strict" != 1 ]; then
    echo "   (generated pattern: reported only; KORVID_README_STRICT_DECODE=1 fails on it)"
    return
  fi
  fail "the recording $(basename "$1") does not decode cleanly"
}

# The checks of every session in logs/sessions once the server has stopped.
check_sessions() {  # record directory, empty without --record
  rm -f "$work/logs/recipe.log"
  while read -r id command <&3; do
    current="'$command'"
    log=$work/logs/server.log
    grep -qx "session $id started: video=H264 audio=AAC" "$log" || fail "session $id is not H.264 and AAC"
    # Some status line shows video frames arriving, and some audio frames.
    awk -v id="session $id:" '
      $1 " " $2 == id {
        for (i = 3; i < NF; ++i) {
          if ($i == "H264" && $(i + 1) > 0) video = 1
          if ($i == "AAC" && $(i + 1) > 0) audio = 1
        }
      }
      END { exit !(video && audio) }' "$log" || fail "session $id: no status line shows frames of both tracks"
    frames=$(sed -n "s/^session $id ended: \([0-9]*\) frames\$/\1/p" "$log")
    [ "${frames:-0}" -gt 0 ] || fail "session $id did not end with frames"
    echo "ok $command: session $id, $frames frames"
    [ -n "$1" ] || continue
    for track in video.h264 audio.aac; do
      file=$scratch/$1/$id-$track
      [ -s "$file" ] || fail "no recording $1/$id-$track, or an empty one"
      generated=0
      source=""
      if [ "$track" = video.h264 ]; then
        source=$(echo "$command" | tr ' ' '\n' | sed -n 's/^location=//; /\.\(mp4\|h264\|h265\)$/p' | head -n 1)
      fi
      case "$command:$track" in
        build/korvid-publish*:video.h264) case $command in *--video*) ;; *) generated=1 ;; esac ;;
        build/korvid-publish*:audio.aac) case $command in *--audio*) ;; *) generated=1 ;; esac ;;
      esac
      probe "$file" "$generated" "$source"
    done
  done 3<"$work/logs/sessions"
}

started=$(date +%s)
current="media"
while read -r command <&3; do
  current="media '$command'"
  run 60 "$command"
done 3<"$work/recipe-media"

# One server as the README shows it with --record, another without.
record_server=$(grep -e '--record' "$work/recipe-server" | head -n 1)
plain_server=$(grep -v -e '--record' "$work/recipe-server" | head -n 1)
if [ -z "$record_server" ] || [ -z "$plain_server" ]; then
  current=server
  fail "the README shows no korvid-ingest with and without --record"
fi
record_dir=$(echo "$record_server" | sed -n 's/.*--record \([^ ]*\).*/\1/p')

echo "-- $record_server"
start_server "$record_server"
: >"$work/logs/sessions"
cat "$work/recipe-ffmpeg" "$work/recipe-gstreamer" "$work/recipe-korvid-publish" >"$work/publishers"
while read -r command <&3; do publish "$command"; done 3<"$work/publishers"
stop_server
check_sessions "$record_dir"

# Without --record: the first korvid-publish command again, and nothing may be recorded.
rm -rf "${scratch:?}/$record_dir"
echo "-- $plain_server"
start_server "$plain_server"
: >"$work/logs/sessions"
publish "$(head -n 1 "$work/recipe-korvid-publish")"
stop_server
check_sessions ""
[ ! -e "$scratch/$record_dir" ] || fail "$plain_server recorded to $record_dir"
! grep -q ': recording to ' "$work/logs/server.log" || fail "$plain_server recorded"

# The C host: built as the README says, run as it says, against one korvid-publish stream.
current="host"
host_build=$(head -n 1 "$work/recipe-host")
host_run=$(sed -n 2p "$work/recipe-host")
run 60 "$host_build"
printf '#!/bin/sh\ncd "%s" && exec env %s\n' "$scratch" "$host_run" >"$work/readme-host"
chmod +x "$work/readme-host"
current="host '$host_run'"
sh "$top/tests/install/run-host.sh" "$work/readme-host" "$build/korvid-publish" "$work/logs/host" ||
  fail "the README's C host did not work"

echo "readme recipes passed in $(($(date +%s) - started)) s"
