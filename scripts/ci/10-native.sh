#!/usr/bin/env bash
# The native build with warnings as errors, its tests, and the packaging check.
set -euo pipefail
cmake --workflow --preset ci
