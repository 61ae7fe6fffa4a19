#!/usr/bin/env bash
# The package as users get it: `npm pack` of the built package, installed from the
# tarball into a scratch project (no registry needed: it has no dependencies), then the
# consumer's tests under Node's own runner, and its declarations through TypeScript.
#   tarball_test.sh PACKAGE_DIR TESTS_DIR TSC
set -euo pipefail
package=$1
tests=$2
tsc=$3
[ -x "$tsc" ] || { echo "tarball_test: no TypeScript compiler at $tsc: run scripts/install-deps.sh wasm" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export npm_config_cache="$work/npm-cache" npm_config_update_notifier=false \
  npm_config_fund=false npm_config_audit=false

tarball=$(cd "$package" && npm pack --silent --pack-destination "$work")
echo "packed $tarball:"
tar -tzf "$work/$tarball" | sort

mkdir "$work/project"
cd "$work/project"
printf '{"name": "scratch", "version": "1.0.0", "private": true, "type": "module"}\n' >package.json
npm install --offline --no-save --silent "$work/$tarball"
cp "$tests/consumer.test.mjs" "$tests/model.mjs" "$tests/types.ts" "$tests/tsconfig.json" .
node --test consumer.test.mjs
"$tsc" -p tsconfig.json
echo "tarball_test: the declarations type-check"
