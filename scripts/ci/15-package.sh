#!/usr/bin/env bash
# The Debian packages: built from debian/ with dpkg-buildpackage in a copy of the tree,
# lintian with no error and no warning on any of them, each package's files, symbols and
# triggers, and the hardening flags of dpkg-buildflags in every program checked; then the
# packages installed with apt-get and used against /usr (the tool, the example hosts
# through CMake, pkg-config and dlopen, `import quindra` with /usr/bin/python3), purged,
# and the system checked for anything left behind. Runs as root (or with sudo).
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD
# shellcheck source=copy_tree.bash
. scripts/ci/copy_tree.bash
fail() { echo "15-package: $*" >&2; exit 1; }

missing=()
for tool in git cmake ninja dpkg-buildpackage dpkg-checkbuilddeps dpkg-parsechangelog \
            dpkg-architecture dh dh_python3 lintian dpkg-deb apt-get ldconfig pkg-config cc \
            readelf objdump nm /usr/bin/python3 cmp; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
[ "${#missing[@]}" -eq 0 ] ||
  fail "missing ${missing[*]} (scripts/install-deps.sh package installs them)"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || fail "needs root or sudo"
  sudo=(sudo)
fi
names=(libquindrabmpfisheye1 libquindrabmpfisheye-dev quindra-fisheye python3-quindra)
for p in "${names[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)" = installed ]; then
    fail "$p is installed already; remove it first (apt-get purge $p)"
  fi
done

work=$(mktemp -d)
installed=0
cleanup() {
  if [ "$installed" = 1 ]; then
    "${sudo[@]}" apt-get purge -y -q "${names[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# One version: debian/changelog's is CMake's project VERSION (which setup.py reads too).
version=$(sed -n 's/^project(QuindraBMPFishEye VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$(dpkg-parsechangelog -l debian/changelog -S Version)" = "$version" ] ||
  fail "debian/changelog is at $(dpkg-parsechangelog -l debian/changelog -S Version), CMake at $version"
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# Built in a copy: dpkg-buildpackage writes into debian/ and puts the packages beside
# the tree it builds.
tree=$work/quindrabmpfisheye-$version
copy_tree "$source_dir" "$tree"
(cd "$tree" && dpkg-checkbuilddeps) || fail "build dependencies missing (scripts/install-deps.sh package)"
if ! (cd "$tree" && DEB_BUILD_OPTIONS="parallel=${CMAKE_BUILD_PARALLEL_LEVEL:-8} ${DEB_BUILD_OPTIONS:-}" \
      dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1; then
  tail -n 80 "$work/build.log" >&2
  fail "dpkg-buildpackage failed"
fi
grep -E '^(SONAME|NEEDED)' "$work/build.log"
changes=$work/quindrabmpfisheye_${version}_$arch.changes
deb() { echo "$work/${1}_${version}_$arch.deb"; }
for p in "${names[@]}"; do
  [ -f "$(deb "$p")" ] || fail "no package $p"
  echo "--- $p: $(dpkg-deb -f "$(deb "$p")" Depends)"
done

# lintian on everything the .changes names (the packages and their debug symbols): no
# error or warning. Informational tags are shown.
if ! lintian --fail-on error,warning --info "$changes" >"$work/lintian.txt" 2>&1; then
  cat "$work/lintian.txt" >&2
  fail "lintian reports errors or warnings"
fi
grep -v '^running with root privileges' "$work/lintian.txt" || true
echo "lintian: no error or warning"

# What each package holds (dh_missing has failed the build already if anything installed
# went into no package).
contents() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's/^\.//'; }
# (grep without -q below: -q stops reading at the first match, and under pipefail the
# writer's SIGPIPE would fail the check.)
expect() {
  local p=$1 f
  shift
  for f in "$@"; do
    contents "$p" | grep -x -- "$f" >/dev/null || fail "$p lacks $f"
  done
}
lib=/usr/lib/$multiarch
expect libquindrabmpfisheye1 "$lib/libQuindraBMPFishEye.so.1" "$lib/libQuindraBMPFishEye.so.$version"
expect libquindrabmpfisheye-dev /usr/include/QuindraBMPFishEye.h "$lib/libQuindraBMPFishEye.so" \
  "$lib/libQuindraBMPFishEye.a" "$lib/pkgconfig/QuindraBMPFishEye.pc" \
  "$lib/cmake/QuindraBMPFishEye/QuindraBMPFishEyeConfig.cmake"
expect quindra-fisheye /usr/bin/quindra-fisheye /usr/share/man/man1/quindra-fisheye.1.gz
expect python3-quindra /usr/lib/python3/dist-packages/quindra/__init__.py \
  /usr/lib/python3/dist-packages/quindra/py.typed
contents python3-quindra | grep -Ex '/usr/lib/python3/dist-packages/quindra/_quindra\.cpython-[^/]+\.so' >/dev/null ||
  fail "python3-quindra lacks the compiled module"
for p in "${names[@]}"; do expect "$p" "/usr/share/doc/$p/copyright"; done
if contents libquindrabmpfisheye1 | grep -Ev "^($lib/libQuindraBMPFishEye\.so\.1.*|/usr/share/doc/.*|.*/)$"; then
  fail "libquindrabmpfisheye1 holds more than the shared library"
fi
# The module is for the interpreter it was built for, and says so.
dpkg-deb -f "$(deb python3-quindra)" Depends | grep 'python3 (<< ' >/dev/null ||
  fail "python3-quindra does not depend on its interpreter's version"
# The symbols file and the ldconfig trigger come with the library.
dpkg-deb -I "$(deb libquindrabmpfisheye1)" symbols | grep '^ BMPFishEye@Base ' >/dev/null ||
  fail "the library's symbols file lacks BMPFishEye"
dpkg-deb -I "$(deb libquindrabmpfisheye1)" triggers | grep 'activate-noawait ldconfig' >/dev/null ||
  fail "the library has no ldconfig trigger"

# dpkg-buildflags reached every program: relro and bindnow (LDFLAGS) and the stack
# protector (CXXFLAGS). The shared library as shipped meets the glibc floor.
for p in libquindrabmpfisheye1 quindra-fisheye python3-quindra; do
  dpkg-deb -x "$(deb "$p")" "$work/files"
done
while IFS= read -r -d '' f; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  readelf -d "$f" | grep 'BIND_NOW' >/dev/null || fail "${f#"$work/files"}: not linked with -z now"
  readelf -lW "$f" | grep 'GNU_RELRO' >/dev/null || fail "${f#"$work/files"}: not linked with -z relro"
  nm -D "$f" | grep ' __stack_chk_fail' >/dev/null || fail "${f#"$work/files"}: no stack protector"
  echo "hardened: ${f#"$work/files"}"
done < <(find "$work/files" -type f -print0)
bash tests/package/shared_library_test.sh "$work/files$lib/libQuindraBMPFishEye.so.1"

# Install: apt-get resolves the dependencies the control files name. The directories
# that exist beforehand are the system's; the others must go with the packages.
for p in "${names[@]}"; do contents "$p"; done | sort -u >"$work/packaged"
grep '/$' "$work/packaged" | sed 's|/$||; /^$/d' | while read -r d; do
  [ -e "$d" ] || echo "$d"
done >"$work/own-dirs"
installed=1
debs=()
for p in "${names[@]}"; do debs+=("$(deb "$p")"); done
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "${debs[@]}"
ldconfig -p | grep 'libQuindraBMPFishEye\.so\.1 ' >/dev/null || fail "ldconfig does not know the library"

# The tool from PATH, and the hosts against /usr with no search paths given.
/usr/bin/python3 tests/package/make_bmp.py "$work/in.bmp"
[ "$(command -v quindra-fisheye)" = /usr/bin/quindra-fisheye ] ||
  fail "quindra-fisheye on PATH is $(command -v quindra-fisheye)"
quindra-fisheye "$work/in.bmp" "$work/expected.bmp"
# shellcheck source=../../tests/package/consumers.bash
. tests/package/consumers.bash
check_consumers "$source_dir" "$work"

# The module with Debian's interpreter, from its installed place (-B: no bytecode files
# beside the ones the package's own scripts manage), on the same picture.
where=$(cd "$work" && /usr/bin/python3 -B -c '
import sys, quindra
quindra.fisheye_file(sys.argv[1], sys.argv[2])
print(quindra.__file__)' in.bmp python.bmp)
[ "$where" = /usr/lib/python3/dist-packages/quindra/__init__.py ] || fail "quindra imported from $where"
cmp "$work/python.bmp" "$work/expected.bmp"
echo "python3-quindra: imports from $where, writes the tool's bytes"

# Remove, then nothing of the packages may be left: no file, no directory of their own,
# no record in dpkg, no entry in the loader's cache.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${names[@]}"
installed=0
for p in "${names[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || echo not-installed)
  [ "$state" = not-installed ] || fail "$p is still known to dpkg ($state)"
done
left=()
while read -r f; do
  if [ -e "$f" ] || [ -L "$f" ]; then left+=("$f"); fi
done < <(grep -v '/$' "$work/packaged"; cat "$work/own-dirs")
if [ "${#left[@]}" -gt 0 ]; then
  printf '15-package: left behind after removal:\n' >&2
  printf '  %s\n' "${left[@]}" >&2
  exit 1
fi
if ldconfig -p | grep 'libQuindraBMPFishEye' >/dev/null; then fail "the loader's cache still lists the library"; fi
echo "15-package: ${names[*]} built, lintian-clean, installed, used and removed cleanly"
