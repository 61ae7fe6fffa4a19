#!/usr/bin/env bash
# The built shared library as the loader sees it: its SONAME, a dynamic symbol table
# that defines exactly one symbol, the function BMPFishEye, no dependency beyond the C
# library, libm and libgcc_s (the C++ runtime is linked in, so no libstdc++ of the host's
# is needed, nor any GLIBCXX_ or CXXABI_ symbol version), and no glibc symbol version
# newer than 2.28, so that it loads on Debian 10, Ubuntu 20.04 and RHEL 8.
# usage: shared_library_test.sh LIBRARY [HOST_LINK HOST_DLOPEN TOOL]
# QUINDRA_SANITIZED=1: the build is instrumented, and its sanitizer runtimes are allowed.
set -euo pipefail
lib=$1
for tool in readelf nm objdump python3 cmp; do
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

# The dynamic loader is glibc's own (it provides __tls_get_addr for thread-local data);
# libgcc_s, GCC's unwinder, is on every glibc system.
allowed='^(libc\.so\.6|libm\.so\.6|libgcc_s\.so\.1|ld-linux[-a-z0-9_.]*\.so\.[0-9]+)$'
if [ "${QUINDRA_SANITIZED:-0}" = 1 ]; then
  allowed='^(libc\.so\.6|libm\.so\.6|libgcc_s\.so\.1|ld-linux[-a-z0-9_.]*\.so\.[0-9]+|lib(a|ub|t|l)san\.so\.[0-9]+)$'
fi
needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
grep -qx 'libc\.so\.6' <<<"$needed" || { printf 'libc is not needed?\n%s\n' "$needed" >&2; exit 1; }
unexpected=$(grep -Ev "$allowed" <<<"$needed" || true)
[ -z "$unexpected" ] || { printf 'needs more than libc and libm:\n%s\n' "$unexpected" >&2; exit 1; }
runtime=$(nm -D --undefined-only "$lib" | grep -E '@(GLIBCXX|CXXABI)_' || true)
[ -z "$runtime" ] || { printf 'imports from the C++ runtime:\n%s\n' "$runtime" >&2; exit 1; }

# The glibc floor: every imported symbol version at most GLIBC_2.28. Sanitizer builds
# are for this machine only and import what their runtimes need.
floor=2.28
imports=$(objdump -T "$lib" | awk '$3 == "*UND*"' | sed -n 's/.*(GLIBC_\([0-9.]*\)) *\(.*\)$/\1 \2/p')
[ -n "$imports" ] || { echo "objdump -T shows no GLIBC_ imports" >&2; exit 1; }
newest=$(cut -d' ' -f1 <<<"$imports" | sort -V | tail -n1)
if [ "${QUINDRA_SANITIZED:-0}" != 1 ] &&
   [ "$(printf '%s\n' "$floor" "$newest" | sort -V | tail -n1)" != "$floor" ]; then
  printf 'imports glibc symbols newer than %s:\n' "$floor" >&2
  while read -r version name; do
    [ "$(printf '%s\n' "$floor" "$version" | sort -V | tail -n1)" = "$floor" ] ||
      echo "  $name@GLIBC_$version" >&2
  done <<<"$imports"
  exit 1
fi
echo "NEEDED: $(echo $needed); no C++ runtime symbols; newest glibc symbol version: $newest"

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
