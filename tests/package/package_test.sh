#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what was installed, then builds and
# runs the example hosts against the installed copy (consumers.bash): find_package with
# the shared and the static target, pkg-config with and without --static, and dlopen.
# usage: package_test.sh BUILD_DIR SOURCE_DIR
#   (CC, CFLAGS, LDFLAGS and QUINDRA_SANITIZED from the build)
set -euo pipefail
build=$1
source=$2
cc=${CC:-cc}

for tool in cmake ninja pkg-config python3 cmp readelf "$cc"; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name 'libQuindraBMPFishEye.so.1' | head -n1)")
[ -n "$libdir" ] && [ -d "$libdir" ] || { echo "library not installed" >&2; exit 1; }
for f in include/QuindraBMPFishEye.h bin/quindra-fisheye share/doc/quindrabmpfisheye/copyright \
         share/man/man1/quindra-fisheye.1; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
for f in libQuindraBMPFishEye.so libQuindraBMPFishEye.so.1 libQuindraBMPFishEye.so.1.0.0.1 \
         libQuindraBMPFishEye.a pkgconfig/QuindraBMPFishEye.pc \
         cmake/QuindraBMPFishEye/QuindraBMPFishEyeConfig.cmake \
         cmake/QuindraBMPFishEye/QuindraBMPFishEyeConfigVersion.cmake; do
  [ -e "$libdir/$f" ] || { echo "not installed: $libdir/$f" >&2; exit 1; }
done
cmp "$prefix/share/doc/quindrabmpfisheye/copyright" "$source/LICENSE"

# The archive keeps the library's hidden visibility: of the project's own symbols only
# BMPFishEye is visible to the program it is linked into.
visible=$(readelf -sW "$libdir/libQuindraBMPFishEye.a" |
  awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") && $6 == "DEFAULT" {print $8}' |
  grep -E '^(BMPFishEye$|_ZN7quindra|_ZNK7quindra|_ZZN7quindra)' | sort -u)
[ "$visible" = "BMPFishEye" ] || { printf 'visible in the archive:\n%s\n' "$visible" >&2; exit 1; }

python3 "$source/tests/package/make_bmp.py" "$work/in.bmp"
"$prefix/bin/quindra-fisheye" "$work/in.bmp" "$work/expected.bmp"
[ "$("$prefix/bin/quindra-fisheye" --version | sed -n 1p)" = "quindra-fisheye 1.0.0.1" ]

# shellcheck source=consumers.bash
. "$source/tests/package/consumers.bash"
check_consumers "$source" "$work" "$prefix"
