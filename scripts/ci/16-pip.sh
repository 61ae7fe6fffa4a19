#!/usr/bin/env bash
# The Python package as pip installs it, offline: in a copy of the tree, `pip install
# --no-build-isolation --no-index .` into a fresh virtual environment made from
# /usr/bin/python3 with --system-site-packages (numpy, Dask and pytest from Debian);
# `pip show` names the version and the licence; `pip wheel` makes a wheel; then the Python
# tests run against that install, from outside the tree.
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
# shellcheck source=copy_tree.bash
. scripts/ci/copy_tree.bash
fail() { echo "16-pip: $*" >&2; exit 1; }

for tool in git cmake ninja nm /usr/bin/python3; do
  command -v "$tool" >/dev/null || fail "missing $tool (scripts/install-deps.sh package installs it)"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
copy_tree "$source_dir" "$work/src"
version=$(sed -n 's/^project(QuindraBMPFishEye VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

/usr/bin/python3 -m venv --system-site-packages "$work/venv" ||
  fail "cannot make a virtual environment (Debian: python3-venv)"
py=$work/venv/bin/python
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
if ! (cd "$work/src" && "$py" -m pip install --no-build-isolation --no-index .) >"$work/pip.log" 2>&1; then
  tail -n 60 "$work/pip.log" >&2
  fail "pip install failed"
fi
show=$("$py" -m pip show quindra)
echo "$show"
grep -x "Version: $version" <<<"$show" >/dev/null || fail "pip show: not version $version"
grep -x "License: MIT" <<<"$show" >/dev/null || fail "pip show: no licence"

# Imported from the environment, wherever it runs, at CMake's version.
read -r where imported < <(cd "$work" && "$py" -c 'import quindra; print(quindra.__file__, quindra.__version__)')
case $where in
  "$work"/venv/lib/python3*/site-packages/quindra/__init__.py) ;;
  *) fail "quindra imported from $where" ;;
esac
[ "$imported" = "$version" ] || fail "quindra.__version__ is $imported, CMake's version $version"
echo "16-pip: installed, imports from $where"

# A wheel of the same, with the compiled module, the type stubs and the licence.
if ! (cd "$work/src" && "$py" -m pip wheel --no-build-isolation --no-index --no-deps \
        -w "$work/wheels" .) >>"$work/pip.log" 2>&1; then
  tail -n 60 "$work/pip.log" >&2
  fail "pip wheel failed"
fi
mapfile -t wheels < <(find "$work/wheels" -name "quindra-$version-*.whl")
[ "${#wheels[@]}" -eq 1 ] || fail "expected one wheel quindra-$version-*.whl: $(ls "$work/wheels")"
listing=$("$py" -m zipfile -l "${wheels[0]}" | awk '{print $1}')
for entry in 'quindra/__init__\.py' 'quindra/_quindra\.cpython-.*\.so' 'quindra/py\.typed' \
             'quindra/__init__\.pyi' "quindra-$version\.dist-info/LICENSE"; do
  grep -Ex "$entry" <<<"$listing" >/dev/null || fail "the wheel lacks $entry"
done
echo "16-pip: $(basename "${wheels[0]}")"

# The Python tests against the installed package. What they compare it with, the tool and
# the shared library, comes from a release build of the same tree; the one test of the
# CMake install component needs a CMake build of the module and runs in 10-native.
(cd "$work/src" && cmake --preset release -DQUINDRA_PYTHON=OFF >/dev/null &&
  cmake --build --preset release >"$work/build.log") || { tail -n 40 "$work/build.log" >&2; fail "release build"; }
(cd "$work" && env PYTHONDONTWRITEBYTECODE=1 \
  QUINDRA_FISHEYE_TOOL="$work/src/build/release/cli/quindra-fisheye" \
  QUINDRA_LIBRARY="$work/src/build/release/libQuindraBMPFishEye.so.1" \
  QUINDRA_README="$work/src/README.md" \
  "$py" -m pytest -q -p no:cacheprovider "$work/src/python/tests" -k 'not install_into_a_prefix')
echo "16-pip: pip install, pip show, pip wheel and the Python tests against the install passed"
