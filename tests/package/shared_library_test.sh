#!/usr/bin/env bash
# The built shared library as the loader sees it: its SONAME and a dynamic symbol table
# that defines exactly one symbol, the function BMPFishEye.
# usage: shared_library_test.sh LIBRARY [HOST_LINK HOST_DLOPEN TOOL]
set -euo pipefail
lib=$1
for tool in readelf nm python3 cmp; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libQuindraBMPFishEye.so.1" ] || { echo "SONAME is '$soname'" >&2; exit 1; }

defined=$(nm -D --defined-only "$lib" | awk '{print $2 " " $3}')
[ "$defined" = "T BMPFishEye" ] || { printf 'defined dynamic symbols:\n%s\n' "$defined" >&2; exit 1; }

# C linkage: the name is not mangled, and it is a global function in the table.
readelf --dyn-syms -W "$lib" | awk '$8 == "BMPFishEye" && $4 == "FUNC" && $5 == "GLOBAL" {found=1}
  END {exit !found}' || { echo "BMPFishEye is not a global function" >&2; exit 1; }
echo "SONAME $soname, exports: BMPFishEye"

# The example hosts against the library just built: linked, and loaded by path.
if [ $# -ge 4 ]; then
  host_link=$2 host_dlopen=$3 tool=$4
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  python3 "$(dirname "$0")/make_bmp.py" "$work/in.bmp" 40 30
  "$tool" "$work/in.bmp" "$work/expected.bmp"
  [ "$("$host_link" "$work/in.bmp" "$work/linked.bmp")" = \
    "Fisheye effect applied and saved to output.bmp" ]
  [ "$("$host_dlopen" "$lib" "$work/in.bmp" "$work/loaded.bmp")" = \
    "Fisheye effect applied and saved to output.bmp" ]
  cmp "$work/linked.bmp" "$work/expected.bmp"
  cmp "$work/loaded.bmp" "$work/expected.bmp"
  # A missing input through the loaded module: result 1, its line, no output.
  if "$host_dlopen" "$lib" "$work/absent.bmp" "$work/never.bmp" >"$work/line"; then
    echo "a missing input reported success" >&2; exit 1
  fi
  [ "$(cat "$work/line")" = "Failed to open input file." ] && [ ! -e "$work/never.bmp" ]
  echo "hosts: linked and dlopen both ok"
fi
