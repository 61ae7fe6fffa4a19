#!/usr/bin/env bash
# Builds and runs every test suite: each stage in scripts/ci/ in turn. A stage whose
# tools are missing fails; nothing is skipped. Each stage's output is also kept in
# build/stage-logs/, and a failed stage's last lines are repeated at the very end, where
# a reader of only the tail of a long run still sees why it failed.
set -uo pipefail
cd "$(dirname "$0")/.."
export CTEST_OUTPUT_ON_FAILURE=1

logs=build/stage-logs
mkdir -p "$logs"
passed=0
failed=0
failures=()
for stage in scripts/ci/[0-9]*.sh; do
  name=$(basename "$stage" .sh)
  echo "=== stage $name"
  start=$(date +%s)
  if bash "$stage" 2>&1 | tee "$logs/$name.log"; then
    passed=$((passed + 1))
    echo "=== stage $name passed in $(( $(date +%s) - start )) s"
  else
    failed=$((failed + 1))
    failures+=("$name")
    echo "=== stage $name FAILED in $(( $(date +%s) - start )) s"
  fi
done
for name in "${failures[@]}"; do
  echo "=== why $name failed: the lines that name a failure, then its last 60 lines"
  grep -n -E 'FAILED|\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|Error|error:|missing ' \
    "$logs/$name.log" | grep -v -E 'Performing Test .* - Failed' | tail -40
  echo "--- last lines of $name"
  tail -n 60 "$logs/$name.log"
done
[ "$failed" -eq 0 ] || echo "failed stages: ${failures[*]}"
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
