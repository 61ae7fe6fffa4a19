#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, from the lists in
# scripts/deps.d/: base.txt is the native build and its tests, each other list one more
# kind of build (windows, arm, hardening, vector).
#   install-deps.sh            everything (the same as: install-deps.sh all)
#   install-deps.sh native     the native build and its tests only
#   install-deps.sh arm ...    base.txt plus the named lists
# Run as root, or as a user who may use sudo. Only missing packages are installed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

usage() {
  echo "usage: install-deps.sh [all | native | GROUP...]" >&2
  echo "groups: $(cd "$here/deps.d" && ls -- *.txt | sed 's/\.txt$//' | grep -vx base | tr '\n' ' ')" >&2
  exit 2
}
lists=()
if [ $# -eq 0 ]; then
  set -- all
fi
for group in "$@"; do
  case $group in
    all) lists+=("$here"/deps.d/*.txt) ;;
    native | base) lists+=("$here/deps.d/base.txt") ;;
    -h | --help) usage ;;
    *)
      [ -f "$here/deps.d/$group.txt" ] || { echo "install-deps.sh: no group '$group'" >&2; usage; }
      lists+=("$here/deps.d/base.txt" "$here/deps.d/$group.txt")
      ;;
  esac
done
mapfile -t packages < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
[ "${#packages[@]}" -gt 0 ] || exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps.sh: run it as root (sudo is not installed)" >&2; exit 1; }
  sudo="sudo"
fi
export DEBIAN_FRONTEND=noninteractive

# Foreign architectures named as pkg:arch must be enabled before apt can see them.
added_arch=0
for arch in $(printf '%s\n' "${packages[@]}" | sed -n 's/.*:\(.*\)$/\1/p' | sort -u); do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
    added_arch=1
  fi
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ] || [ "$added_arch" -eq 1 ]; then
  $sudo apt-get update -q
fi
if [ "${#missing[@]}" -gt 0 ]; then
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The browser test's npm packages (the wasm group), exactly as locked: no install scripts
# run and no browser is downloaded (the test drives the Chromium installed above). Skipped
# when node_modules already holds this lock, so a machine without the registry still works.
if printf '%s\n' "${lists[@]}" | grep -q '/wasm\.txt$'; then
  browser_dir="$here/../wasm/browser"
  command -v npm >/dev/null || $sudo apt-get install -y -q --no-install-recommends npm
  if ! cmp -s "$browser_dir/package-lock.json" "$browser_dir/node_modules/.installed-lock.json"; then
    (cd "$browser_dir" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --prefer-offline \
      --no-audit --no-fund && cp package-lock.json node_modules/.installed-lock.json)
  fi
fi
