#!/usr/bin/env bash
# The native build with warnings as errors, its tests, and the packaging check; then a
# check that every test registered has a timeout and labels.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --workflow --preset ci
python3 scripts/check_test_properties.py build/ci
