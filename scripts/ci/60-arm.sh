#!/usr/bin/env bash
# Cross builds for AArch64 and 32-bit ARM Linux, the whole suite run under qemu-user
# (golden outputs included), and a look at the remap's machine code: no fused
# multiply-add may appear in it. Missing cross tools fail the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."

missing=()
for tool in aarch64-linux-gnu-g++ arm-linux-gnueabihf-g++ aarch64-linux-gnu-objdump \
            arm-linux-gnueabihf-objdump qemu-aarch64 qemu-arm; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
for triple in aarch64-linux-gnu arm-linux-gnueabihf; do
  [ -f "/usr/lib/$triple/cmake/GTest/GTestConfig.cmake" ] || missing+=("GoogleTest for $triple")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "60-arm: missing: ${missing[*]} (scripts/install-deps.sh arm installs them)" >&2
  exit 1
fi

# Fused instructions in the remap would round once where the formula rounds twice.
check_unfused() {  # build dir, objdump, extended regex of fused mnemonics
  local objects
  mapfile -t objects < <(find "$1" -path '*/src/fisheye/*.o' | sort)
  if [ "${#objects[@]}" -eq 0 ]; then
    echo "60-arm: no remap objects under $1" >&2
    return 1
  fi
  local fused
  fused=$("$2" -d "${objects[@]}" | grep -E "$3" || true)
  if [ -n "$fused" ]; then
    echo "60-arm: fused multiply-add in the remap ($1):" >&2
    echo "$fused" >&2
    return 1
  fi
  echo "60-arm: ${#objects[@]} remap object(s) in $1 free of fused multiply-add"
}

cmake --workflow --preset arm64
check_unfused build/arm64 aarch64-linux-gnu-objdump '[[:space:]](fmadd|fmsub|fnmadd|fnmsub|fmla|fmls)[[:space:]]'
cmake --workflow --preset armhf
check_unfused build/armhf arm-linux-gnueabihf-objdump '[[:space:]]vf(n)?m[as][.[:space:]]'
