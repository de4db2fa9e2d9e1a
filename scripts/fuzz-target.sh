#!/bin/sh
# Runs one fuzz target for a while over a scratch copy of its seed corpus; on a finding prints the
# end of its log and exits non-zero.  Usage: fuzz-target.sh SECONDS CORPUS_ROOT TARGET
set -eu
seconds=$1
corpus_root=$2
target=$3
name=$(basename "$target")
corpus=$(mktemp -d)
trap 'rm -rf "$corpus" "$corpus.log"' EXIT
[ -d "$corpus_root/$name" ] && cp -r "$corpus_root/$name/." "$corpus/"
if ! "$target" -max_total_time="$seconds" -print_final_stats=0 "$corpus" 2>"$corpus.log"; then
  tail -n 40 "$corpus.log"
  echo "fuzz target $name failed"
  exit 1
fi
echo "-- $name"
