#!/usr/bin/env bash
# Stops a batch with a signal (INT or KILL) once its first file is done, then checks
# every target: complete (the uninterrupted run's bytes) or untouched (its old bytes,
# or still absent), and no temporary file in the output directory, but for a whole new
# file a kill may catch between its naming and its rename.
# Usage: cli_interrupt_test.sh INT|KILL TOOL
set -euo pipefail
signal=$1
tool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir in ref out

le32() {
  printf "\\x$(printf %02x $(($1 & 255)))\\x$(printf %02x $((($1 >> 8) & 255)))"
  printf "\\x$(printf %02x $((($1 >> 16) & 255)))\\x$(printf %02x $((($1 >> 24) & 255)))"
}
make_bmp() {  # PATH WIDTH HEIGHT
  local stride=$((($2 * 3 + 3) / 4 * 4))
  local size=$((stride * $3))
  {
    printf 'BM'; le32 $((54 + size)); le32 0; le32 54
    le32 40; le32 "$2"; le32 "$3"; printf '\001\000\030\000'; le32 0; le32 "$size"
    le32 0; le32 0; le32 0; le32 0
    head -c "$size" /dev/urandom
  } >"$1"
}

count=40
for i in $(seq 1 "$count"); do make_bmp "in/img$i.bmp" 1200 1000; done
"$tool" -q -o ref in/*.bmp
# Every other target exists already, with other bytes.
for i in $(seq 1 2 "$count"); do echo "old $i" >"out/img$i.bmp"; done
cp -a out old

# With job control the background job gets SIGINT like a foreground one would; a
# script's background job otherwise starts with SIGINT ignored.
set -m
"$tool" -j 2 -o out in/*.bmp 2>progress &
pid=$!
set +m
while kill -0 "$pid" 2>/dev/null && ! grep -q '^\[' progress; do sleep 0.01; done
kill "-$signal" "$pid" 2>/dev/null || true
rc=0
wait "$pid" || rc=$?

case $signal in
  INT) expected=130 ;;
  KILL) expected=137 ;;
esac
fail=0
if [ "$rc" -ne "$expected" ]; then
  echo "exit status $rc, expected $expected (did the batch finish before the signal?)"
  fail=1
fi
complete=0
for i in $(seq 1 "$count"); do
  target=out/img$i.bmp
  if [ -e "$target" ] && cmp -s "$target" "ref/img$i.bmp"; then
    complete=$((complete + 1))
  elif [ -e "old/img$i.bmp" ]; then
    cmp -s "$target" "old/img$i.bmp" || { echo "$target is neither complete nor untouched"; fail=1; }
  elif [ -e "$target" ]; then
    echo "$target was created but is not complete"
    fail=1
  fi
done
if [ "$complete" -lt 1 ]; then
  echo "no output was complete, though one was reported done"
  fail=1
fi
# A kill between a replacement's naming and its rename (two calls in a row) leaves the new
# file, whole, under its hidden name: at most one per job in flight, and nothing else.
is_an_output() {  # FILE: the bytes of one of the uninterrupted run's outputs
  local r
  for r in ref/*.bmp; do cmp -s "$1" "$r" && return 0; done
  return 1
}
kept=0
while IFS= read -r -d '' left; do
  name=${left#out/}
  if [ "$signal" = KILL ] && [[ $name =~ ^\.quindra-[0-9a-f]{12}\.tmp$ ]] && is_an_output "$left"; then
    kept=$((kept + 1))
    continue
  fi
  echo "left behind: $name"
  fail=1
done < <(find out -mindepth 1 ! -name 'img*.bmp' -print0)
if [ "$kept" -gt 2 ]; then
  echo "$kept whole temporaries left behind, more than the two jobs in flight"
  fail=1
fi
echo "SIG$signal: exit $rc, $complete of $count complete"
exit "$fail"
