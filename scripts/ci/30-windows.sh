#!/usr/bin/env bash
# The Windows DLL, cross-built with MinGW-w64 for x86-64 and 32-bit x86, with its whole
# test suite run under Wine in a throw-away prefix. Missing tools fail the stage.
set -euo pipefail
cd "$(dirname "$0")/../.."

missing=()
for tool in x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix \
            x86_64-w64-mingw32-windres i686-w64-mingw32-windres wine wineserver wineboot; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
# Debian's 32-bit loader (wine32:i386): without it the x86 test programs cannot start.
[ -x /usr/lib/wine/wine ] || missing+=("wine32:i386 (/usr/lib/wine/wine)")
/usr/bin/python3 -c 'import pefile' 2>/dev/null || missing+=("python3-pefile")
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=("libgtest-dev (/usr/src/googletest)")
if [ "${#missing[@]}" -gt 0 ]; then
  echo "30-windows: missing ${missing[*]} (scripts/install-deps.sh windows installs them)" >&2
  exit 1
fi

# Headless, quiet, and a prefix of our own made after every Wine package is installed.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/quindra-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# A persistent server: without it every program whose output goes into a pipe waits for
# Wine's server to time out after it exits.
wineserver -p </dev/null >/dev/null 2>&1
wineboot --init </dev/null >/dev/null 2>&1

cmake --workflow --preset windows-x64
cmake --workflow --preset windows-x86
