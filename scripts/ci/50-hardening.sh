#!/usr/bin/env bash
# Hardening: bounded fuzzing of each target under AddressSanitizer + UBSan and of the
# reader under MemorySanitizer (any finding fails and its input is printed), the fault
# tests under ASan/LeakSanitizer, the whole suite as 32-bit x86, and the concurrent-call
# test under ThreadSanitizer. The corpus and crash-fixture replays run in every build's
# ordinary test suite already.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${QUINDRA_FUZZ_SECONDS:-60}
# One fixed seed, so that a run's findings come back on the next run; QUINDRA_FUZZ_SEED=0
# lets libFuzzer pick a new one each time (for longer runs by hand).
seed=${QUINDRA_FUZZ_SEED:-20261225}

for tool in clang++-14 i686-linux-gnu-g++ xxd prlimit setpriv; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool"; exit 1; }
done

cmake --preset fuzz
cmake --build --preset fuzz
ctest --preset fuzz
cmake --preset fuzz-msan
cmake --build --preset fuzz-msan

# fuzz NAME BINARY [OPTION...]: runs one target for $seconds from the kept corpus and the
# crash fixtures; new inputs go to a scratch directory and are thrown away.
fuzz() {
  local name=$1 binary=$2
  shift 2
  local scratch artifacts log rc=0
  scratch=$(mktemp -d)
  artifacts=$(mktemp -d)
  log=$artifacts.log
  echo "--- fuzzing $name for ${seconds} s from seed $seed"
  "$binary" -seed="$seed" -max_len=16384 -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$@" \
    "$scratch" fuzz/corpus tests/fixtures/inputs >"$log" 2>&1 || rc=$?
  grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" || true
  if [ "$rc" -ne 0 ] || [ -n "$(ls -A "$artifacts")" ]; then
    echo "*** $name found a problem (exit $rc):"
    tail -n 80 "$log"
    for input in "$artifacts"/*; do
      [ -f "$input" ] || continue
      echo "*** input $(basename "$input") ($(stat -c %s "$input") bytes), as hex:"
      xxd "$input"
      echo "*** and as base64 (decode into tests/fixtures/inputs/ to keep it):"
      base64 -w0 "$input"
      echo
    done
    rc=1
  fi
  rm -rf "$scratch" "$artifacts" "$log"
  return "$rc"
}

status=0
fuzz read_remap/asan+ubsan build/fuzz/fuzz/fuzz_read_remap || status=1
fuzz export/asan+ubsan build/fuzz/fuzz/fuzz_export -close_fd_mask=1 || status=1
fuzz read_remap/msan build/fuzz-msan/fuzz/fuzz_read_remap || status=1
# The tool's decoders, from seeds the build makes (the BMP corpus is passed along too).
codec_seeds=$(mktemp -d)
build/fuzz/fuzz/quindra-make-png-jpeg-corpus "$codec_seeds"
fuzz png_decode/asan+ubsan build/fuzz/fuzz/fuzz_png_decode "$codec_seeds/png" || status=1
fuzz jpeg_decode/asan+ubsan build/fuzz/fuzz/fuzz_jpeg_decode "$codec_seeds/jpeg" || status=1
rm -rf "$codec_seeds"
# WebP, TIFF and HEIF/AVIF, from seeds their own writers make.
format_seeds=$(mktemp -d)
build/fuzz/fuzz/quindra-make-formats-corpus "$format_seeds"
for kind in webp tiff heif; do
  crashers=()
  [ -d "fuzz/crashers/$kind" ] && crashers=("fuzz/crashers/$kind")
  fuzz ${kind}_decode/asan+ubsan build/fuzz/fuzz/fuzz_${kind}_decode "$format_seeds/$kind" \
    "${crashers[@]}" || status=1
done
rm -rf "$format_seeds"

cmake --workflow --preset i686
cmake --workflow --preset tsan
exit "$status"
