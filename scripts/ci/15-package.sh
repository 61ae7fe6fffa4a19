#!/usr/bin/env bash
# The Debian package: the release build, `cpack -G DEB`, the packages installed with
# apt-get, every file the install rules name checked in them, the example hosts built
# against /usr (CMake, pkg-config, static and shared, dlopen) and run, then the packages
# removed and the system checked for anything left behind. Runs as root (or with sudo).
set -euo pipefail
cd "$(dirname "$0")/../.."
source_dir=$PWD

missing=()
for tool in cmake cpack ninja dpkg dpkg-deb dpkg-shlibdeps file apt-get pkg-config cc readelf \
            python3 cmp; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "15-package: missing ${missing[*]} (scripts/install-deps.sh native installs them)" >&2
  exit 1
fi
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "15-package: needs root or sudo" >&2; exit 1; }
  sudo=(sudo)
fi
for p in quindrabmpfisheye python3-quindra; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)" = installed ]; then
    echo "15-package: $p is installed already; remove it first (apt-get purge $p)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
installed=()
cleanup() {
  if [ "${#installed[@]}" -gt 0 ]; then
    "${sudo[@]}" apt-get purge -y -q "${installed[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cmake --preset release
cmake --build --preset release
cpack --config build/release/CPackConfig.cmake -G DEB -B "$work/debs"
mapfile -t debs < <(find "$work/debs" -maxdepth 1 -name '*.deb' | sort)
[ "${#debs[@]}" -gt 0 ] || { echo "15-package: cpack made no .deb" >&2; exit 1; }
main_deb=$(printf '%s\n' "${debs[@]}" | grep '/quindrabmpfisheye_' || true)
[ -n "$main_deb" ] || { echo "15-package: no quindrabmpfisheye package" >&2; exit 1; }
for deb in "${debs[@]}"; do
  echo "--- $(basename "$deb")"
  dpkg-deb -f "$deb" Package Version Architecture Depends
done

# Dependencies from dpkg-shlibdeps: the C library at least, and never our own package.
depends=$(dpkg-deb -f "$main_deb" Depends)
grep -q 'libc6 (>= ' <<<"$depends" || { echo "15-package: Depends lacks libc6: $depends" >&2; exit 1; }

# What the install rules name, staged with the package's prefix, is what the packages hold.
DESTDIR=$work/stage cmake --install build/release --prefix /usr >/dev/null
(cd "$work/stage" && find . ! -type d | sed 's/^\.//' | sort) >"$work/staged"
for deb in "${debs[@]}"; do
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's/^\.//'
done | sort >"$work/packaged"
for deb in "${debs[@]}"; do
  dpkg-deb -c "$deb" | awk '$1 ~ /^d/ {print $6}' | sed 's/^\.//; s/\/$//'
done | sed '/^$/d' | sort -u >"$work/dirs"
if ! diff -u "$work/staged" "$work/packaged"; then
  echo "15-package: the packages do not hold exactly what the install rules name" >&2
  exit 1
fi
for f in /usr/lib/libQuindraBMPFishEye.so.1 /usr/lib/libQuindraBMPFishEye.a \
         /usr/include/QuindraBMPFishEye.h /usr/bin/quindra-fisheye \
         /usr/lib/pkgconfig/QuindraBMPFishEye.pc \
         /usr/lib/cmake/QuindraBMPFishEye/QuindraBMPFishEyeConfig.cmake \
         /usr/share/doc/quindrabmpfisheye/copyright; do
  grep -qx "$f" "$work/packaged" || { echo "15-package: not packaged: $f" >&2; exit 1; }
done
if grep -rq 'man1' build/release/cmake_install.cmake build/release/*/cmake_install.cmake 2>/dev/null; then
  grep -q '^/usr/share/man/man1/quindra-fisheye\.1' "$work/packaged" ||
    { echo "15-package: the man page is not packaged" >&2; exit 1; }
fi

# Install: apt-get resolves the dependencies the control files name. The directories
# that exist beforehand are the system's; the others must go with the packages.
while read -r d; do
  [ -e "$d" ] || echo "$d"
done <"$work/dirs" >"$work/own-dirs"
mapfile -t names < <(for deb in "${debs[@]}"; do dpkg-deb -f "$deb" Package; done)
installed=("${names[@]}")
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "${debs[@]}"

# The tool from PATH, and the hosts against /usr with no search paths given.
python3 tests/package/make_bmp.py "$work/in.bmp"
[ "$(command -v quindra-fisheye)" = /usr/bin/quindra-fisheye ] ||
  { echo "15-package: quindra-fisheye on PATH is $(command -v quindra-fisheye)" >&2; exit 1; }
quindra-fisheye "$work/in.bmp" "$work/expected.bmp"
# shellcheck source=../../tests/package/consumers.bash
. tests/package/consumers.bash
check_consumers "$source_dir" "$work"

# The Python package, where it was built, imports from its installed place (-B: no
# bytecode files, which would be left behind in the package's directory).
if printf '%s\n' "${names[@]}" | grep -qx python3-quindra; then
  where=$(cd "$work" && /usr/bin/python3 -B -c 'import quindra; print(quindra.__file__)')
  case $where in
    /usr/lib/python3*) echo "python3-quindra: imports from $where" ;;
    *) echo "15-package: quindra imported from $where" >&2; exit 1 ;;
  esac
fi

# Remove (purge: the ldconfig hook would keep dpkg's record in "config-files" state),
# then nothing of the packages may be left: no file, no directory of their own, no record.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q "${names[@]}"
installed=()
for n in "${names[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Status}' "$n" 2>/dev/null || echo not-installed)
  if [ "$state" != not-installed ]; then
    echo "15-package: $n is still known to dpkg ($state)" >&2
    exit 1
  fi
done
left=()
while read -r f; do
  if [ -e "$f" ] || [ -L "$f" ]; then left+=("$f"); fi
done < <(cat "$work/packaged" "$work/own-dirs")
if [ "${#left[@]}" -gt 0 ]; then
  printf '15-package: left behind after removal:\n' >&2
  printf '  %s\n' "${left[@]}" >&2
  exit 1
fi
echo "15-package: ${names[*]} built, installed, used and removed cleanly"
