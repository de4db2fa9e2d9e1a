#!/bin/sh
# Installs the Debian packages that building and testing need; does nothing when all are present.
# Usage: install-deps.sh build|test|windows
#   windows: the MinGW-w64 cross build and its tests under Wine (included in test)
set -eu
packages="cmake ninja-build g++ pkg-config libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev"
windows="g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64"
case "${1:-build}" in
  test)
    packages="$packages libgtest-dev libgmock-dev dpkg-dev binutils clang clang-format libclang-rt-14-dev iproute2 util-linux ffmpeg gstreamer1.0-tools gstreamer1.0-rtsp gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad $windows"
    ;;
  windows)
    packages="$packages $windows ffmpeg iproute2 util-linux"
    ;;
esac
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
