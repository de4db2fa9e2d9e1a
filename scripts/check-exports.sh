#!/bin/sh
# Fails unless the shared library exports exactly the four host functions.
lib="$1"
got=$(nm -D --defined-only "$lib" | awk '$2 ~ /[TWDBRVi]/ {print $3}' | grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' | sort)
want=$(printf '%s\n' setLogCallback setSessionCallback startRTSPServer stopRTSPServer | sort)
if [ "$got" != "$want" ]; then
  echo "unexpected exports:"; echo "$got"; exit 1
fi
echo "exports: the four host functions only"
