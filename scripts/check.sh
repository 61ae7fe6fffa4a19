#!/usr/bin/env bash
# Builds and runs every test suite: each stage in scripts/ci/ in turn. A stage whose
# tools are missing fails; nothing is skipped.
set -uo pipefail
cd "$(dirname "$0")/.."
export CTEST_OUTPUT_ON_FAILURE=1

passed=0
failed=0
failures=()
for stage in scripts/ci/[0-9]*.sh; do
  name=$(basename "$stage" .sh)
  echo "=== stage $name"
  start=$(date +%s)
  if bash "$stage"; then
    passed=$((passed + 1))
    echo "=== stage $name passed in $(( $(date +%s) - start )) s"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "=== stage $name FAILED in $(( $(date +%s) - start )) s"
  fi
done
[ "$failed" -eq 0 ] || echo "failed stages: ${failures[*]}"
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
