#!/bin/sh
# The whole test suite: installs what it needs, checks the formatting, builds, runs the unit and
# integration tests (in a loopback-only network namespace where it can), a one-minute soak and the
# README's publishing recipes, installs and packages the release build and builds hosts against the
# installed copy, repeats the tests under AddressSanitizer and UndefinedBehaviorSanitizer and again
# under ThreadSanitizer, tests the Windows DLL under Wine, and runs every fuzz target briefly.
# Exits non-zero on any failure.
#   KORVID_FUZZ_SECONDS  seconds per fuzz target (default 20; 0 skips fuzzing)
#   KORVID_SKIP_SLOW=1   leaves out the one-minute soak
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

# ctest runs each GoogleTest case on its own: first all but the integration cases side by side, then
# the integration cases one at a time in the binary's order (some depend on which ports the cases
# before them leave taken). -E leaves out cases by name.
tests() {  # build directory, ctest options...
  dir=$1; shift
  isolated ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE '^integration$' "$@"
  isolated ctest --test-dir "$dir" --output-on-failure -L '^integration$' "$@"
}

echo "== format"
sh "$top/scripts/check-format.sh"

echo "== build and test (release)"
build "$top/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo
tests "$top/build-test"
[ "${KORVID_SKIP_SLOW:-0}" = 1 ] || isolated "$top/build-test/soak" --seconds 60 --check
KORVID_README_STRICT_DECODE=1 isolated sh "$top/scripts/readme-recipes.sh" "$top/build-test"

echo "== install and package"
# The release build installed into a scratch prefix and packaged as a .deb: hosts build against the
# installed copy (CMake package and pkg-config) and run; the machine itself is left unchanged.
stage=$(mktemp -d)
prefix=$stage/prefix
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$top/build-test/CMakeCache.txt")
cmake --install "$top/build-test" --prefix "$prefix" >/dev/null
pcfile=$(find "$prefix" -name korvid-ingest.pc)
[ -n "$pcfile" ] || { echo "FAILED: no korvid-ingest.pc installed"; exit 1; }
libdir=$(dirname "$(dirname "$pcfile")")
libsub=${libdir#"$prefix"/}
installed="$libsub/libkorvid_ingest.so.$version $libsub/libkorvid_ingest.so.${version%%.*} $libsub/libkorvid_ingest.so
  include/korvid/ingest.h $libsub/pkgconfig/korvid-ingest.pc $libsub/cmake/KorvidIngest/KorvidIngestConfig.cmake
  $libsub/cmake/KorvidIngest/KorvidIngestConfigVersion.cmake $libsub/cmake/KorvidIngest/KorvidIngestTargets.cmake
  bin/korvid-ingest bin/korvid-publish"
for f in $installed; do
  [ -e "$prefix/$f" ] || { echo "FAILED: the install has no $f"; exit 1; }
done
objdump -p "$libdir/libkorvid_ingest.so" | grep -Eq "SONAME +libkorvid_ingest\.so\.${version%%.*}\$" ||
  { echo "FAILED: the installed library's SONAME is not libkorvid_ingest.so.${version%%.*}"; exit 1; }
for tool in korvid-ingest korvid-publish; do
  got=$(LD_LIBRARY_PATH=$libdir "$prefix/bin/$tool" --version)
  [ "$got" = "$tool $version" ] || { echo "FAILED: $tool --version says '$got', not '$tool $version'"; exit 1; }
done
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion korvid-ingest)" = "$version" ] || { echo "FAILED: korvid-ingest.pc version"; exit 1; }
# The host of the README's "A host in C", kept as tests/install/host.c.
awk '/^## A host in C$/ { h = 1; next } h && /^```c$/ { c = 1; next } c && /^```$/ { exit } c' \
  "$top/README.md" | cmp -s - "$top/tests/install/host.c" ||
  { echo "FAILED: tests/install/host.c differs from the README's C host"; exit 1; }
cmake -S "$top/tests/install" -B "$stage/cmake-host" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$stage/cmake-host" >/dev/null
# shellcheck disable=SC2046
cc "$top/tests/install/host.c" -o "$stage/pkg-config-host" $(pkg-config --cflags --libs korvid-ingest)
unset PKG_CONFIG_PATH
isolated sh "$top/tests/install/run-host.sh" "$stage/cmake-host/host" "$prefix/bin/korvid-publish" "$stage/run-cmake"
LD_LIBRARY_PATH=$libdir isolated sh "$top/tests/install/run-host.sh" "$stage/pkg-config-host" \
  "$prefix/bin/korvid-publish" "$stage/run-pkg-config"
cpack -G DEB --config "$top/build-test/CPackConfig.cmake" -B "$stage/deb" >"$stage/cpack.log" 2>&1 ||
  { cat "$stage/cpack.log"; echo "FAILED: cpack -G DEB"; exit 1; }
deb=$(find "$stage/deb" -maxdepth 1 -name '*.deb')
[ -n "$deb" ] || { echo "FAILED: cpack made no .deb"; exit 1; }
dpkg-deb -c "$deb" >"$stage/deb-contents"
dpkg-deb -x "$deb" "$stage/root"
for f in $installed; do
  if ! grep -Eq " \./usr/$f( |\$)" "$stage/deb-contents" || [ ! -e "$stage/root/usr/$f" ]; then
    echo "FAILED: $(basename "$deb") has no /usr/$f"; exit 1
  fi
done
# The packaged .pc must point at the packaged header wherever the tree lies.
[ -f "$(PKG_CONFIG_PATH="$stage/root/usr/$libsub/pkgconfig" pkg-config --variable=includedir korvid-ingest)/korvid/ingest.h" ] ||
  { echo "FAILED: the packaged korvid-ingest.pc does not lead to its header"; exit 1; }
echo "ok $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
rm -rf "$stage"

echo "== build and test (AddressSanitizer, UndefinedBehaviorSanitizer)"
build "$top/build-asan" -DCMAKE_BUILD_TYPE=Debug -DKORVID_SANITIZE=ON -DKORVID_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  tests "$top/build-asan"

# The end-to-end publishes run in real time against external publishers: under ThreadSanitizer's
# slowdown they would test the machine's speed, not the threads. On epoll alone, so that the suite
# also runs where the sources read their own sockets, as on kernels without io_uring.
echo "== build and test (ThreadSanitizer, epoll alone)"
build "$top/build-tsan" -DCMAKE_BUILD_TYPE=Debug -DKORVID_TSAN=ON -DKORVID_BENCH=OFF
KORVID_IO=epoll TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  tests "$top/build-tsan" -E 'EndToEnd'

echo "== Windows DLL under Wine"
KORVID_LINUX_BUILD="$top/build-test" sh "$top/scripts/windows-test.sh"

if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== fuzz targets, ${fuzz_seconds}s each"
  build "$top/build-fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKORVID_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
  # Each target uses one core: as many run side by side as there are cores, each for its full time.
  printf "%s\n" "$top"/build-fuzz/*_fuzz | xargs -n 1 -P "$jobs" sh "$top/scripts/fuzz-target.sh" "$fuzz_seconds" \
    "$top/tests/fuzz/corpus" || { echo "FAILED: a fuzz target found a fault"; exit 1; }
fi
echo "all tests passed"
