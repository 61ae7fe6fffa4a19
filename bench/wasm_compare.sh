#!/usr/bin/env bash
# The WebAssembly SIMD remap under Node against the native SSE2 kernel, on the same
# machine, the same 4000 x 3000 RGBA picture, one thread each; then the npm package's
# whole call (copies in and out included). Prints "ratio" lines; asserts no time.
#   bench/wasm_compare.sh [--small] [BENCH_BUILD [WASM_BUILD]]
# --small: a 64 x 48 picture, once (to prove the script works).
# Defaults: build/bench (cmake --preset bench) and build/wasm (cmake --preset wasm).
set -euo pipefail
cd "$(dirname "$0")/.."
w=4000 h=3000 runs=7
if [ "${1:-}" = "--small" ]; then
  w=64 h=48 runs=1
  shift
fi
bench=${1:-build/bench}
wasm=${2:-build/wasm}
cmake --build "$bench" --target quindra_remap_timing >/dev/null
NODE_PATH=/usr/share/nodejs cmake --build "$wasm" --target quindra_remap_timing quindra_npm >/dev/null

native=$("$bench/bench/quindra_remap_timing" sse2 $w $h $runs)
wasm_simd=$(node --no-experimental-fetch "$wasm/wasm/quindra_remap_timing.js" wasm_simd $w $h $runs)
wasm_plain=$(node --no-experimental-fetch "$wasm/wasm/quindra_remap_timing.js" reference $w $h $runs)
echo "$native"
echo "$wasm_simd"
echo "reference_under_node${wasm_plain#reference}"
package=$(QUINDRA_NPM_DIR=$wasm/npm node --input-type=module -e "
  const { pathToFileURL } = await import('node:url');
  const { resolve } = await import('node:path');
  const { fisheye, variant } =
    await import(pathToFileURL(resolve(process.env.QUINDRA_NPM_DIR, 'index.js')).href);
  const data = new Uint8ClampedArray($w * $h * 4);
  const words = new Uint32Array(data.buffer);
  for (let i = 0, s = 1; i < words.length; ++i) words[i] = s = (s * 1664525 + 1013904223) >>> 0;
  const image = { data, width: $w, height: $h };
  fisheye(image);
  let best = Infinity;
  for (let r = 0; r < $runs; ++r) {
    const t0 = performance.now();
    fisheye(image);
    best = Math.min(best, performance.now() - t0);
  }
  console.log('package_' + variant + ' ${w}x${h} best_ms ' + best.toFixed(3));
")
echo "$package"
ms() { awk '{print $4}' <<<"$1"; }
awk -v a="$(ms "$wasm_simd")" -v b="$(ms "$native")" -v c="$(ms "$wasm_plain")" -v d="$(ms "$package")" \
  -v size="${w}x${h}" 'BEGIN {
    printf "ratio wasm_simd/sse2 %s %.2f\n", size, a / b
    printf "ratio wasm_reference/wasm_simd %s %.2f\n", size, c / a
    printf "ratio package/wasm_simd %s %.2f\n", size, d / a
  }'
