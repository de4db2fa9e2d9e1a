#!/bin/sh
# Checks the Windows DLL: exactly the four host functions are exported, by name at ordinals 1 to 4,
# and every imported DLL is one that Windows itself provides (so that no MinGW runtime DLL has to
# travel with it).
#
#   sh scripts/check-windows-dll.sh build-windows/korvid_ingest.dll
#
# OBJDUMP names the objdump to use (x86_64-w64-mingw32-objdump by default).
set -eu

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
    echo "usage: check-windows-dll.sh DLL" >&2
    exit 2
fi
dll=$1
objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
headers=$(LC_ALL=C "$objdump" -p "$dll")
failed=0

# binutils prints the named exports as "[   N] name" under "[Ordinal/Name Pointer] Table", N being
# the ordinal less the ordinal base (some releases add "+base[ M]" with the ordinal itself), and
# every export, named or not, as one row of the export address table.
exports=$(printf '%s\n' "$headers" | awk '
    /Ordinal Base/ { base = $NF }
    /^\[Ordinal\/Name Pointer\] Table/ { inTable = 1; next }
    inTable && !/^[[:space:]]*\[/ { inTable = 0 }
    inTable {
        withBase = match($0, /\+base\[ *[0-9]+\]/)
        if (!withBase) match($0, /\[ *[0-9]+\]/)
        ordinal = substr($0, RSTART, RLENGTH)
        gsub(/[^0-9]/, "", ordinal)
        print (withBase ? ordinal : ordinal + base), $NF
    }' | sort -n)
addressRows=$(printf '%s\n' "$headers" | grep -c -E '^[[:space:]]*\[ *[0-9]+\] \+base\[ *[0-9]+\] +[0-9a-f]+ +(Export|Forwarder) RVA' || true)
if [ "$addressRows" -ne 4 ]; then
    echo "check-windows-dll: the export address table has $addressRows entries, not 4" >&2
    failed=1
fi
expected="1 setLogCallback
2 setSessionCallback
3 startRTSPServer
4 stopRTSPServer"
if [ "$exports" != "$expected" ]; then
    echo "check-windows-dll: exports differ from the four at ordinals 1-4:" >&2
    printf '%s\n' "$exports" | sed 's/^/  /' >&2
    failed=1
fi

imports=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name: //p')
if [ -z "$imports" ]; then
    echo "check-windows-dll: no import table found" >&2
    failed=1
fi
for name in $imports; do
    case $(printf '%s' "$name" | tr '[:upper:]' '[:lower:]') in
        kernel32.dll | ws2_32.dll | iphlpapi.dll | winmm.dll | bcrypt.dll | advapi32.dll | msvcrt.dll | \
            api-ms-win-*.dll) ;;
        *)
            echo "check-windows-dll: imports a DLL that is not part of Windows: $name" >&2
            failed=1
            ;;
    esac
done

if [ $failed -ne 0 ]; then exit 1; fi
echo "check-windows-dll: $dll exports the four functions at ordinals 1-4 and imports only system DLLs"
