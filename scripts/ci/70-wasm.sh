#!/usr/bin/env bash
# WebAssembly: the core's tests under Node (the golden digests of every native build),
# the npm package's tests and its packed tarball installed into a scratch project; then
# the page in headless Chromium against the native tool's and Python module's bytes;
# then the speed comparison once on a small picture, to prove it works (no time is
# asserted).
set -euo pipefail
cd "$(dirname "$0")/../.."
for tool in emcc node npm chromium; do
  command -v "$tool" >/dev/null || { echo "70-wasm: missing tool: $tool" >&2; exit 1; }
done
[ -d wasm/browser/node_modules/puppeteer-core ] ||
  { echo "70-wasm: puppeteer-core is not installed: run scripts/install-deps.sh wasm" >&2; exit 1; }

export NODE_PATH=/usr/share/nodejs
cmake --workflow --preset wasm
python3 scripts/check_test_properties.py build/wasm
echo "70-wasm: module sizes (bytes):" $(stat -c '%n %s' build/wasm/npm/*.wasm)
echo "70-wasm: page (bytes, without the modules):" \
  $(find build/wasm/web -type f ! -name '*.wasm' -printf '%s\n' | awk '{s += $1} END {print s}')

# The page's result against the tool's on the same PNG, and with other options against
# the native Python module's.
cmake --preset release >/dev/null
cmake --build --preset release --target quindra-fisheye quindra_python
(cd wasm/browser &&
  QUINDRA_WEB_DIR="$PWD/../../build/wasm/web" \
  QUINDRA_TOOL="$PWD/../../build/release/cli/quindra-fisheye" \
  QUINDRA_PYTHONPATH="$PWD/../../build/release/python" \
  QUINDRA_SCREENSHOT="$PWD/../../build/wasm/web-page.png" \
  node --test page.test.mjs)

cmake --preset bench >/dev/null
out=$(bench/wasm_compare.sh --small build/bench build/wasm)
echo "$out"
grep -q '^ratio wasm_simd/sse2 ' <<<"$out"
