#!/usr/bin/env bash
# The built shared library as the loader sees it: its SONAME, a dynamic symbol table
# that defines exactly one symbol, the function BMPFishEye, and no dependency beyond the
# C library and libm (the GCC runtimes are linked in, so no libstdc++ or libgcc_s of the
# host's is needed, nor any GLIBCXX_, CXXABI_ or GCC_ symbol version).
# usage: shared_library_test.sh LIBRARY [HOST_LINK HOST_DLOPEN TOOL]
# QUINDRA_SANITIZED=1: the build is instrumented, and its sanitizer runtimes are allowed.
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

# The dynamic loader is glibc's own (it provides __tls_get_addr for thread-local data).
allowed='^(libc\.so\.6|libm\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+)$'
if [ "${QUINDRA_SANITIZED:-0}" = 1 ]; then
  allowed='^(libc\.so\.6|libm\.so\.6|ld-linux[-a-z0-9_.]*\.so\.[0-9]+|lib(a|ub|t|l)san\.so\.[0-9]+)$'
fi
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
grep -qx 'libc\.so\.6' <<<"$needed" || { printf 'libc is not needed?\n%s\n' "$needed" >&2; exit 1; }
unexpected=$(grep -Ev "$allowed" <<<"$needed" || true)
[ -z "$unexpected" ] || { printf 'needs more than libc and libm:\n%s\n' "$unexpected" >&2; exit 1; }
runtime=$(nm -D --undefined-only "$lib" | grep -E '@(GLIBCXX|CXXABI|GCC)_' || true)
[ -z "$runtime" ] || { printf 'imports from the GCC runtimes:\n%s\n' "$runtime" >&2; exit 1; }
newest=$(nm -D --undefined-only "$lib" | sed -n 's/.*@GLIBC_//p' | sort -V | tail -n1)
echo "NEEDED: $(echo $needed); no GCC runtime symbols; newest glibc symbol version: ${newest:-none}"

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
