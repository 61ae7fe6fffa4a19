#!/usr/bin/env bash
# The README as a newcomer meets it: in a fresh clone of the committed tree, with a
# scratch HOME, the command blocks marked `<!-- readme-check: run -->` run as written, in
# order, in one shell (as one terminal session would). A code block marked
# `<!-- readme-check: same as FILE -->` must be FILE exactly, the sample pictures the
# blocks regenerate must be the ones committed in docs/, and the blocks may leave nothing
# else in the tree outside build/. Blocks that are not marked (the full test run, the
# Windows and ARM builds, system-wide installs) run in their own stages.
set -euo pipefail
cd "$(dirname "$0")/../.."

for tool in git python3 cmake ninja cc cmp; do
  command -v "$tool" >/dev/null || { echo "12-readme: missing tool: $tool" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone --quiet "$PWD" "$work/clone"
mkdir "$work/home"

# Writes the marked blocks to a script; checks the "same as" blocks on the way.
python3 - "$work/clone/README.md" "$work/clone" >"$work/blocks.sh" <<'EOF'
import pathlib, re, sys

readme, root = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
lines = readme.read_text().split("\n")
marker = re.compile(r"^<!-- readme-check: (run|same as (\S+)) -->$")
blocks, failed = 0, False
i = 0
while i < len(lines):
    m = marker.match(lines[i])
    i += 1
    if not m:
        continue
    if i >= len(lines) or not lines[i].startswith("```"):
        sys.exit(f"README.md:{i}: a readme-check marker must stand just above a code block")
    fence, lang = lines[i][:3], lines[i][3:].strip()
    start = i + 1
    end = start
    while end < len(lines) and lines[end] != fence:
        end += 1
    if end == len(lines):
        sys.exit(f"README.md:{i + 1}: code block never closed")
    body = "\n".join(lines[start:end]) + "\n"
    if m.group(1) == "run":
        if lang != "sh":
            sys.exit(f"README.md:{i + 1}: only sh blocks can be run, not '{lang}'")
        print(f"# --- README.md line {start}")
        print(body)
        blocks += 1
    else:
        path = root / m.group(2)
        if not path.is_file() or path.read_text() != body:
            print(f"README.md:{start}: the block differs from {m.group(2)}", file=sys.stderr)
            failed = True
    i = end + 1
if failed:
    sys.exit(1)
if blocks == 0:
    sys.exit("README.md: no block is marked to run")
EOF

# The package manager is reached through sudo when this is not root, as the README says.
prelude=""
if [ "$(id -u)" -ne 0 ]; then
  prelude='apt-get() { sudo apt-get "$@"; }'
fi
cd "$work/clone"
echo "12-readme: running $(grep -c '^# --- README.md line' "$work/blocks.sh") marked blocks"
HOME=$work/home CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-8} \
  bash -c "set -euo pipefail; set -x; $prelude
$(cat "$work/blocks.sh")"

# Everything the commands write goes under build/ (ignored), the scratch HOME or docs/.
stray=$(git status --porcelain --untracked-files=all -- . ':!docs')
if [ -n "$stray" ]; then
  echo "12-readme: the README's commands left files in the tree:" >&2
  echo "$stray" >&2
  exit 1
fi
changed=$(git status --porcelain -- docs)
if [ -n "$changed" ]; then
  echo "12-readme: the regenerated sample pictures differ from docs/:" >&2
  echo "$changed" >&2
  exit 1
fi
echo "12-readme: every marked block ran; docs/ pictures are current"
