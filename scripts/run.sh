#!/bin/sh
# The main job: builds the library and the host tool, then starts the ingest server.
# Extra arguments go to korvid-ingest (see korvid-ingest --help).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" build
cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVID_TESTS=OFF -DKORVID_BENCH=OFF >/dev/null
cmake --build "$top/build" --target korvid-ingest
exec "$top/build/korvid-ingest" "$@"
