#!/usr/bin/env bash
# examples/host_link.c turns its UTF-8 arguments into UTF-16 paths: names in 2-, 3- and
# 4-byte characters reach the file system as the same bytes, and anything that is not
# UTF-8 is refused with exit status 2 before the module is called (an earlier version
# read "caf\xe9.bmp" as "caf\t.bmp" and processed that file instead).
# usage: host_link_utf8_test.sh HOST_LINK TOOL
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=$(realpath "$1") tool=$(realpath "$2")
for t in python3 cmp; do
  command -v "$t" >/dev/null || { echo "missing tool: $t" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
python3 "$here/make_bmp.py" in.bmp 21 13
"$tool" in.bmp expected.bmp

fail() { echo "FAIL: $*" >&2; exit 1; }

# Valid names, the edges of each range included: U+00E9, U+65E5, U+1F600, U+D7FF and
# U+E000 either side of the surrogates, U+FFFF, U+10000 and U+10FFFF.
valid_in=$'caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80.bmp'
valid_out=$'\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf.bmp'
cp in.bmp "$valid_in"
line=$("$host" "$valid_in" "$valid_out" 2>err) || { cat err >&2; fail "valid UTF-8 names refused"; }
[ "$line" = "Fisheye effect applied and saved to output.bmp" ] || fail "valid names: printed '$line'"
cmp "$valid_out" expected.bmp || fail "valid names: wrong output"
rm -f "$valid_out"

# The file an unchecked decoder would have opened for "caf\xe9.bmp".
cp in.bmp $'caf\t.bmp'

# name | what is wrong with it
cases=(
  $'caf\xe9.bmp|a Latin-1 byte: a lead byte followed by no continuation'
  $'a\xc0\xaf.bmp|overlong "/" in two bytes'
  $'a\xc1\xbf.bmp|overlong U+007F in two bytes'
  $'a\xe0\x80\xaf.bmp|overlong "/" in three bytes'
  $'a\xe0\x9f\xbf.bmp|overlong U+07FF in three bytes'
  $'a\xf0\x80\x80\xaf.bmp|overlong "/" in four bytes'
  $'a\xf0\x8f\xbf\xbf.bmp|overlong U+FFFF in four bytes'
  $'a\xed\xa0\x80.bmp|the surrogate U+D800'
  $'a\xed\xbf\xbf.bmp|the surrogate U+DFFF'
  $'a\xed\xa0\xbd\xed\xb8\x80.bmp|a surrogate pair spelt as two characters'
  $'a\xf4\x90\x80\x80.bmp|U+110000, beyond the last code point'
  $'a\xf7\xbf\xbf\xbf.bmp|U+1FFFFF'
  $'a\xf8\x88\x80\x80\x80.bmp|a five-byte form'
  $'a\xff.bmp|the byte 0xFF'
  $'a\x80.bmp|a continuation byte on its own'
  $'a\xe2\x82|a three-byte sequence cut short by the end'
  $'a\xf0\x9f\x98|a four-byte sequence cut short by the end'
  $'a\xe2\x28\xa1.bmp|a bad second byte'
  $'a\xe2\x82\x28.bmp|a bad third byte'
)
for c in "${cases[@]}"; do
  name=${c%%|*} why=${c#*|}
  for order in input output; do
    rm -f out.bmp err
    if [ "$order" = input ]; then
      args=("$name" out.bmp)
    else
      args=(in.bmp "$name")
    fi
    rc=0
    line=$("$host" "${args[@]}" 2>err) || rc=$?
    [ "$rc" -eq 2 ] || fail "$why ($order): exit status $rc, not 2"
    [ -z "$line" ] || fail "$why ($order): the module was called: $line"
    grep -q 'is not valid UTF-8 (byte [0-9]*)$' err || fail "$why ($order): said: $(cat err)"
    [ "$(wc -l <err)" -eq 1 ] || fail "$why ($order): more than one line: $(cat err)"
    [ ! -e out.bmp ] || fail "$why ($order): an output was written"
  done
  # Nothing but the known files: no output under some other name either.
  extra=$(find . -mindepth 1 ! -name in.bmp ! -name expected.bmp ! -name "$valid_in" \
            ! -name $'caf\t.bmp' ! -name err)
  [ -z "$extra" ] || fail "$why: files appeared: $extra"
done

# The message names the argument with its bytes escaped, and the faulty byte.
"$host" $'caf\xe9.bmp' out.bmp 2>err && fail "caf\\xe9.bmp accepted"
[ "$(cat err)" = 'host_link: "caf\xe9.bmp" is not valid UTF-8 (byte 4)' ] ||
  fail "message: $(cat err)"
echo "host_link: valid names kept byte for byte, ${#cases[@]} kinds of bad UTF-8 refused"
