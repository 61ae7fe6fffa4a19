#!/usr/bin/env bash
# The README's recipes that need pictures and the built tool and package: the pipe
# (marked `<!-- readme-check: pipe -->`), with a TIFF that carries a colour profile, and
# the local Dask cluster script (`<!-- tested: local cluster ... -->`), each run exactly as
# printed, in a scratch folder, against the ci preset's build.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

for tool in cmake /usr/bin/convert /usr/bin/identify /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "13-readme-recipes: missing tool: $tool" >&2; exit 1; }
done
cmake --preset ci >/dev/null
cmake --build --preset ci --target quindra-fisheye quindra_python

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
ln -s "$root/build/ci/cli/quindra-fisheye" "$work/bin/quindra-fisheye"
export PATH="$work/bin:/usr/bin:$PATH"
export PYTHONPATH="$root/build/ci/python"

# A block of the README, by the marker line above it.
block() {
  /usr/bin/python3 - "$root/README.md" "$1" <<'PY'
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
found = re.search(r"^" + re.escape(sys.argv[2]) + r"[^\n]*\n```\w*\n(.*?)```", text, re.S | re.M)
if not found:
    sys.exit(f"README.md: no block under {sys.argv[2]!r}")
print(found.group(1), end="")
PY
}

cd "$work"
# A picture with an sRGB profile, as TIFF (the profile makes the BMP route's bfSize count
# bytes after the pixels).
/usr/bin/python3 -c 'from PIL import ImageCms
open("srgb.icc", "wb").write(ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes())'
convert -size 96x64 gradient:red-blue -profile srgb.icc in.tif
[ -n "$(identify -format '%[profile:icc]' in.tif 2>/dev/null)" ] || identify -verbose in.tif | grep -q "Profile-icc"

echo "13-readme-recipes: the pipe"
bash -euo pipefail -c "$(block '<!-- readme-check: pipe -->')"
identify out.tif >/dev/null
[ "$(identify -format '%wx%h' out.tif)" = "96x64" ]
# The same through BMP, which once failed for profile-carrying inputs.
convert in.tif bmp:- | quindra-fisheye - - | convert - out-bmp.tif
identify out-bmp.tif >/dev/null

echo "13-readme-recipes: the local Dask cluster"
mkdir photos
for n in 1 2 3; do convert -size $((20 + n))x17 "plasma:fractal" -seed $n "photos/$n.bmp"; done
block '<!-- tested: local cluster' >fisheye_folder.py
/usr/bin/python3 fisheye_folder.py >run.txt
sort run.txt >sorted.txt
printf 'photos/%s.bmp done\n' 1 2 3 | cmp - sorted.txt
for n in 1 2 3; do
  quindra-fisheye "photos/$n.bmp" expected.bmp
  cmp expected.bmp "out/$n.bmp"
done
echo "13-readme-recipes: the pipe and the Dask recipe ran as printed"
