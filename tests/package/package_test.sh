#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs the example hosts
# against the installed copy: with find_package, with pkg-config, and with dlopen.
# usage: package_test.sh BUILD_DIR SOURCE_DIR   (CC, CFLAGS, LDFLAGS from the build)
set -euo pipefail
build=$1
source=$2
cc=${CC:-cc}

for tool in cmake pkg-config python3 cmp "$cc"; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name 'libQuindraBMPFishEye.so.1' | head -n1)")
[ -n "$libdir" ] && [ -d "$libdir" ] || { echo "library not installed" >&2; exit 1; }
for f in include/QuindraBMPFishEye.h bin/quindra-fisheye share/man/man1/quindra-fisheye.1; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
for f in libQuindraBMPFishEye.so libQuindraBMPFishEye.so.1 libQuindraBMPFishEye.so.1.0.0.1 \
         pkgconfig/QuindraBMPFishEye.pc cmake/QuindraBMPFishEye/QuindraBMPFishEyeConfig.cmake \
         cmake/QuindraBMPFishEye/QuindraBMPFishEyeConfigVersion.cmake; do
  [ -e "$libdir/$f" ] || { echo "not installed: $libdir/$f" >&2; exit 1; }
done

python3 "$source/tests/package/make_bmp.py" "$work/in.bmp"
"$prefix/bin/quindra-fisheye" "$work/in.bmp" "$work/expected.bmp"
[ "$("$prefix/bin/quindra-fisheye" --version | sed -n 1p)" = "quindra-fisheye 1.0.0.1" ]

# Runs a host and checks its line, its exit code and the file it wrote.
check_host() {
  local name=$1
  shift
  rm -f "$work/out.bmp"
  local line
  line=$("$@" 2>"$work/$name.err") || { cat "$work/$name.err" >&2; echo "$name failed" >&2; exit 1; }
  [ "$line" = "Fisheye effect applied and saved to output.bmp" ] || {
    echo "$name printed: $line" >&2
    exit 1
  }
  cmp "$work/out.bmp" "$work/expected.bmp"
  echo "$name: ok"
}

# 1. CMake: find_package(QuindraBMPFishEye CONFIG) and its imported target.
cmake -S "$source/tests/package/consumer" -B "$work/consumer" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DHOST_SOURCE="$source/examples/host_link.c" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="${CFLAGS:-}" \
  -DCMAKE_EXE_LINKER_FLAGS="${LDFLAGS:-}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/consumer" >/dev/null
check_host find_package "$work/consumer/host_link" "$work/in.bmp" "$work/out.bmp"

# 2. pkg-config, the way a Makefile would do it.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion QuindraBMPFishEye)" = "1.0.0.1" ]
# shellcheck disable=SC2046,SC2086
"$cc" ${CFLAGS:-} -std=c11 -Wall -Wextra -Wpedantic -Werror "$source/examples/host_link.c" \
  $(pkg-config --cflags --libs QuindraBMPFishEye) ${LDFLAGS:-} -o "$work/host_pkg"
LD_LIBRARY_PATH=$libdir check_host pkg-config "$work/host_pkg" "$work/in.bmp" "$work/out.bmp"

# 3. dlopen/dlsym: only the header at build time, the library by path at run time.
# shellcheck disable=SC2086
"$cc" ${CFLAGS:-} -std=c11 -Wall -Wextra -Wpedantic -Werror -I"$prefix/include" \
  "$source/examples/host_dlopen.c" ${LDFLAGS:-} -ldl -o "$work/host_dl"
check_host dlopen "$work/host_dl" "$libdir/libQuindraBMPFishEye.so.1" "$work/in.bmp" "$work/out.bmp"
