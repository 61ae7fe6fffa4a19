#!/usr/bin/env bash
# The command-line tool against cp, as whole processes, on a file in the page cache; and
# the tool's peak memory against the size of the image's pixel block.
#
#   bench/compare.sh [--small] [BUILD_DIR]     (default build/bench; needs hyperfine,
#                                               /usr/bin/time and python3)
#
# Prints "ratio ..." lines. --small uses a 64 x 48 image and few runs, to prove the
# script works; the numbers then mean nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

width=8000 height=6000 runs=15 warmup=3
if [ "${1:-}" = "--small" ]; then
  width=64 height=48 runs=3 warmup=1
  shift
fi
build=${1:-build/bench}
tool=$build/quindra-fisheye
for need in hyperfine /usr/bin/time python3; do
  command -v "$need" >/dev/null || { echo "compare.sh: $need is missing" >&2; exit 1; }
done
[ -x "$tool" ] || { echo "compare.sh: no $tool (cmake --build --preset bench)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quindra-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
input=$work/in.bmp

# A 24-bit bottom-up BMP of random pixels.
block=$(python3 - "$input" "$width" "$height" <<'PY'
import os, struct, sys
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
stride = (w * 3 + 3) // 4 * 4
size = stride * h
header = struct.pack("<2sIHHI", b"BM", 54 + size, 0, 0, 54) + struct.pack(
    "<IiiHHIIiiII", 40, w, h, 1, 24, 0, size, 2835, 2835, 0, 0)
with open(path, "wb") as f:
    f.write(header)
    f.write(os.urandom(size))
print(size)
PY
)
cat "$input" >/dev/null  # into the page cache

"$tool" "$input" "$work/check.bmp"
echo "image ${width}x${height}, pixel block $block bytes, $("$tool" --version | head -n 1)"

hyperfine -N --style basic --warmup "$warmup" --runs "$runs" --export-json "$work/times.json" \
  -n tool "$tool $input $work/out.bmp" \
  -n cp "cp $input $work/copy.bmp" \
  -n cp+sync "sh -c 'cp $input $work/copy.bmp && sync $work/copy.bmp'"

/usr/bin/time -v "$tool" "$input" "$work/out.bmp" 2>"$work/time.txt"
rss_kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")

python3 - "$work/times.json" "$rss_kib" "$block" <<'PY'
import json, sys
times = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
rss, block = int(sys.argv[2]) * 1024, int(sys.argv[3])
for name, t in times.items():
    print(f"median {name:8} {t * 1000:9.2f} ms")
print(f"ratio tool/cp       = {times['tool'] / times['cp']:.2f}")
print(f"ratio tool/cp+sync  = {times['tool'] / times['cp+sync']:.2f}  (the tool makes its output durable)")
print(f"peak RSS {rss} bytes")
print(f"ratio peak RSS/pixel block = {rss / block:.3f}")
PY
