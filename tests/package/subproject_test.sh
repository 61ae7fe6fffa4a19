#!/usr/bin/env bash
# The project used by another one through add_subdirectory: no tests are configured or
# built unless asked for, no packaging is set up, and the library targets work.
# usage: subproject_test.sh SOURCE_DIR TOOL   (CC and CXX from the build)
set -euo pipefail
source=$1 tool=$2
for t in cmake ninja python3 cmp; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S "$source/tests/package/subproject" -B "$work/build" -G Ninja \
  -DQUINDRA_SOURCE_DIR="$source" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER="${CC:-cc}" -DCMAKE_CXX_COMPILER="${CXX:-c++}" >"$work/log" 2>&1 ||
  { cat "$work/log" >&2; fail "configure"; }
grep -qx 'QUINDRA_BUILD_TESTS:BOOL=OFF' "$work/build/CMakeCache.txt" ||
  fail "tests are on: $(grep QUINDRA_BUILD_TESTS "$work/build/CMakeCache.txt")"
[ ! -e "$work/build/quindra/CTestTestfile.cmake" ] || fail "tests were registered"
[ ! -e "$work/build/CPackConfig.cmake" ] || fail "packaging was set up for the parent"
targets=$(cmake --build "$work/build" --target help)
if grep -Eq '(quindra_tests|quindra_export_tests|fuzz_[a-z_]+_replay):' <<<"$targets"; then
  fail "test targets defined"
fi

cmake --build "$work/build" --target host host_static -j 4 >>"$work/log" 2>&1 ||
  { cat "$work/log" >&2; fail "build"; }
python3 "$source/tests/package/make_bmp.py" "$work/in.bmp" 17 9
"$tool" "$work/in.bmp" "$work/expected.bmp"
for host in host host_static; do
  "$work/build/$host" "$work/in.bmp" "$work/$host.bmp" >/dev/null 2>&1 || fail "$host failed"
  cmp "$work/$host.bmp" "$work/expected.bmp" || fail "$host: wrong output"
done
echo "subproject: no tests, no packaging; both library targets work"
