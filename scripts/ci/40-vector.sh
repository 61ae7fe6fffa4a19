#!/usr/bin/env bash
# The whole suite once more with the plain reference remap only (the vector variants are
# tested against it in every other build); then the benchmarks and bench/compare.sh run
# once on a small image, to prove they work. No time is asserted.
set -euo pipefail
cd "$(dirname "$0")/../.."

cmake --workflow --preset vector-off

cmake --preset bench
cmake --build --preset bench
out=$(build/bench/bench/quindra_bench --small --benchmark_color=false)
echo "$out"
grep -q '^ratio remap/' <<<"$out"
grep -q '^ratio BMPFishEye/' <<<"$out"
grep -q '^ratio pipeline_unsynced/' <<<"$out"

out=$(bench/compare.sh --small build/bench)
echo "$out"
grep -q '^ratio tool/cp ' <<<"$out"
grep -q '^ratio peak RSS/pixel block' <<<"$out"
grep -q '^ratio batch -j ' <<<"$out"
grep -q '^ratio tool/cp .* default threads' <<<"$out"
grep -q '^ratio tool PNG/vips mapim ' <<<"$out"
grep -q '^ratio tool PNG size/vips size ' <<<"$out"
grep -q '^ratio peak RSS/decoded picture PNG ' <<<"$out"
grep -q '^ratio peak RSS/decoded picture JPEG ' <<<"$out"
grep -q '^ratio JPEG batch -j .*/TurboJPEG floor ' <<<"$out"

# The Python benchmark too (the module is built when Python and pybind11 are found).
cmake --build build/bench --target quindra_python
out=$(PYTHONPATH=build/bench/python /usr/bin/python3 bench/python_bench.py --small)
echo "$out"
grep -q '^ratio fisheye/copy ' <<<"$out"
grep -q '^ratio fisheye_files 4 workers/1 ' <<<"$out"
