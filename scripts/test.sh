#!/bin/sh
# The whole test suite: installs what it needs, builds, runs the unit and integration tests (in a
# loopback-only network namespace where it can), repeats them under AddressSanitizer and
# UndefinedBehaviorSanitizer and again under ThreadSanitizer, and runs every fuzz target briefly.
# Exits non-zero on any failure.
#   KORVID_FUZZ_SECONDS  seconds per fuzz target (default 20; 0 skips fuzzing)
#   KORVID_SKIP_SLOW=1   leaves out the tests that wait for real 40-second time-outs
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
fuzz_seconds=${KORVID_FUZZ_SECONDS:-20}
"$top/scripts/install-deps.sh" test

# Runs a command in a fresh network namespace with only loopback up, or as it is where that is not
# allowed (the tests only ever talk to 127.0.0.1).
isolated() {
  if unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' isolated "$@"
  else
    echo "note: no network namespace available; running on the host's loopback" >&2
    "$@"
  fi
}

build() {  # dir, cmake options...
  dir=$1; shift
  cmake -S "$top" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

release_filter="*"
[ "${KORVID_SKIP_SLOW:-0}" = 1 ] && release_filter="-Slow*"

echo "== build and test (release)"
build "$top/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
GTEST_FILTER="$release_filter" isolated ctest --test-dir "$top/build-test" --output-on-failure
[ "${KORVID_SKIP_SLOW:-0}" = 1 ] || isolated "$top/build-test/soak" --seconds 60 --check

echo "== build and test (AddressSanitizer, UndefinedBehaviorSanitizer)"
build "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKORVID_SANITIZE=ON -DKORVID_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  GTEST_FILTER="-Slow*" isolated ctest --test-dir "$top/build-asan" --output-on-failure

# The end-to-end publishes run in real time against external publishers: under ThreadSanitizer's
# slowdown they would test the machine's speed, not the threads.
echo "== build and test (ThreadSanitizer)"
build "$top/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DKORVID_TSAN=ON -DKORVID_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  GTEST_FILTER="-Slow*:*EndToEnd*" isolated ctest --test-dir "$top/build-tsan" --output-on-failure

echo "== Windows DLL under Wine"
KORVID_LINUX_BUILD="$top/build-test" sh "$top/scripts/windows-test.sh"

if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== fuzz targets, ${fuzz_seconds}s each"
  build "$top/build-fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKORVID_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
  for target in "$top"/build-fuzz/*_fuzz; do
    name=$(basename "$target")
    corpus=$(mktemp -d)
    [ -d "$top/tests/fuzz/corpus/$name" ] && cp -r "$top/tests/fuzz/corpus/$name/." "$corpus/"
    echo "-- $name"
    "$target" -max_total_time="$fuzz_seconds" -print_final_stats=0 "$corpus" 2>"$corpus.log" || {
      tail -n 40 "$corpus.log"; echo "fuzz target $name failed"; exit 1; }
    rm -rf "$corpus" "$corpus.log"
  done
fi
echo "all tests passed"
