#!/bin/sh
# Runs a host built from the README's C example against one korvid-publish stream (inside a
# loopback-only namespace): it must print its URL, the session's start and end, and exit with
# status 0 once its standard input closes (its getchar() returns).
#   run-host.sh HOST KORVID_PUBLISH LOGDIR
set -eu
host=$1; publish=$2; logs=$3
mkdir -p "$logs"
out=$logs/host.out
pid=""
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true' EXIT

fail() {
  echo "FAILED: $(basename "$host"): $1"
  for f in "$out" "$logs/host.err" "$logs/publish.log"; do
    [ -f "$f" ] && { echo "--- $(basename "$f"):"; cat "$f"; }
  done
  exit 1
}

running() {  # pid: false once it has exited (a zombie counts as exited)
  [ -r "/proc/$1/stat" ] || return 1
  [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -c1)" != Z ]
}

rm -f "$logs/stdin"
mkfifo "$logs/stdin"
# The example's stdout is a file here: line buffering shows its URL while it runs.
stdbuf -oL "$host" <"$logs/stdin" >"$out" 2>"$logs/host.err" &
pid=$!
exec 3>"$logs/stdin"

deadline=$(($(date +%s) + 20))
until grep -q '^publish to rtsp://' "$out"; do
  running "$pid" || fail "ended before printing its URL"
  [ "$(date +%s)" -lt "$deadline" ] || fail "no URL within 20 s"
  sleep 0.1
done
port=$(sed -n 's|^publish to rtsp://[^/]*:\([0-9]*\)/NAME$|\1|p' "$out")
[ -n "$port" ] || fail "no port in its URL"
timeout 30 "$publish" --transport tcp --duration 3 "rtsp://127.0.0.1:$port/live/check" \
  >"$logs/publish.log" 2>&1 || fail "korvid-publish failed"

exec 3>&-
deadline=$(($(date +%s) + 15))
while running "$pid"; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "did not exit within 15 s of its input closing"
  sleep 0.1
done
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "exited with status $status"

id=$(sed -n 's/^session \([0-9A-F]\{8\}\): video codec 1, audio codec 3$/\1/p' "$out")
[ -n "$id" ] || fail "no session start with H.264 and AAC"
grep -qx "session $id ended" "$out" || fail "no end of session $id"
echo "ok $(basename "$host"): session $id started and ended, clean exit"
