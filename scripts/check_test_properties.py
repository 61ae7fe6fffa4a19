#!/usr/bin/env python3
"""Fails when a test of a build tree has no timeout or no label.

usage: check_test_properties.py BUILD_DIR

Every test is registered through cmake/testing.cmake, which gives it both; a test added
another way would hang a run without a timeout, and escape `ctest -L`.
"""
import json
import subprocess
import sys

if len(sys.argv) != 2:
    sys.exit(__doc__.strip())
listing = subprocess.run(["ctest", "--test-dir", sys.argv[1], "--show-only=json-v1"],
                         check=True, capture_output=True, text=True).stdout
tests = json.loads(listing)["tests"]
if not tests:
    sys.exit(f"{sys.argv[1]}: no tests")
bad = []
for test in tests:
    props = {p["name"]: p["value"] for p in test.get("properties", [])}
    missing = [name for name in ("TIMEOUT", "LABELS") if not props.get(name)]
    if missing:
        bad.append(f"  {test['name']}: no {' and no '.join(missing).lower()}")
if bad:
    print(f"{sys.argv[1]}: tests without a timeout or labels:", *bad, sep="\n", file=sys.stderr)
    sys.exit(1)
print(f"{sys.argv[1]}: every test has a timeout and labels")
