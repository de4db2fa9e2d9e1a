#!/bin/sh
# Checks that the C and C++ sources are as clang-format (the tree's .clang-format) leaves them;
# lists what it would change and exits non-zero if anything. Changes no file.
#   CLANG_FORMAT  the clang-format to use (default clang-format; the style is set for Debian's 14)
# To fix a file: clang-format -i FILE
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
format=${CLANG_FORMAT:-clang-format}
command -v "$format" >/dev/null || { echo "FAILED: $format is not installed"; exit 1; }
# tests/install/host.c is left out: it is the README's C host, which scripts/test.sh compares with
# the README byte for byte.
list=$(mktemp)
trap 'rm -f "$list"' EXIT
find src include tests tools bench -type f \( -name '*.cpp' -o -name '*.hh' -o -name '*.h' -o -name '*.c' \) \
  ! -path 'tests/fuzz/corpus/*' ! -path 'tests/install/host.c' | LC_ALL=C sort >"$list"
[ -s "$list" ] || { echo "FAILED: no sources found under $top"; exit 1; }
if ! xargs -P "$(nproc)" -n 16 "$format" --dry-run -Werror --style=file <"$list"; then
  echo "FAILED: the files above differ from what $format ($("$format" --version | sed 's/.*version //')) makes of them"
  exit 1
fi
echo "ok format: $(wc -l <"$list") files"
