#!/usr/bin/env bash
# Failures no seam is needed for: a read-only target written by an unprivileged user
# (root would bypass the permission), and a file-size limit hit while the input itself is
# being replaced, by a rename or in place. Each must give 2 and leave the file exactly as
# it was.
# Usage: disk_failure_test.sh EXPORT_HOST   (tests/export_host.cpp)
set -euo pipefail

missing() {
  echo "$1 is not installed"
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
}
command -v prlimit >/dev/null || missing prlimit
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv >/dev/null || missing setpriv
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
else
  as_user=()  # already unprivileged
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$1" "$work/export_call"
call=$work/export_call
failures=0

# expect NAME RESULT LINE -- COMMAND...: runs COMMAND, checks its exit code and stdout.
expect() {
  local name=$1 want=$2 line=$3
  shift 4
  local got=0
  "$@" >"$work/stdout" 2>"$work/stderr" || got=$?
  if [ "$got" != "$want" ] || [ "$(cat "$work/stdout")" != "$line" ]; then
    echo "FAIL $name: exit $got, printed '$(cat "$work/stdout")' (want $want, '$line')"
    cat "$work/stderr"
    failures=$((failures + 1))
    return 1
  fi
}
# same FILE COPY NAME: the file is byte-identical to COPY.
same() {
  cmp -s "$1" "$2" || { echo "FAIL $3: $1 was changed"; failures=$((failures + 1)); }
}
# only DIR NAME FILES...: the directory holds exactly these files (no temporary left).
only() {
  local dir=$1 name=$2
  shift 2
  local have want
  have=$(cd "$dir" && ls -A | sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  [ "$have" = "$want" ] || { echo "FAIL $name: $dir holds '$have', want '$want'"; failures=$((failures + 1)); }
}

open_failed="Failed to open output file."
write_failed="Failed to write output file."
applied="Fisheye effect applied and saved to output.bmp"

# --- a read-only target, as an unprivileged user
# In a directory the user may write, only the permission check protects the file (a
# rename over it would succeed); in one it may not, the temporary cannot even be made.
for dirmode in 777 755; do
  d=$work/ro-$dirmode
  mkdir "$d"
  "$call" --make 31 17 "$d/in.bmp"
  printf 'read-only output' >"$d/out.bmp"
  cp "$d/out.bmp" "$work/out.orig"
  chmod 644 "$d/in.bmp"
  chmod 444 "$d/out.bmp"
  chmod "$dirmode" "$d"
  expect "read-only target, directory $dirmode" 2 "$open_failed" -- \
    "${as_user[@]}" "$call" "$d/in.bmp" "$d/out.bmp" || true
  same "$d/out.bmp" "$work/out.orig" "read-only target, directory $dirmode"
  [ "$(stat -c %a "$d/out.bmp")" = 444 ] || { echo "FAIL: mode of $d/out.bmp changed"; failures=$((failures + 1)); }
  only "$d" "read-only target, directory $dirmode" in.bmp out.bmp

  # The same file as input and output: read, processed, then refused at the output.
  "$call" --make 8 8 "$work/self.bmp"
  cp "$work/self.bmp" "$d/self.bmp"
  chmod 444 "$d/self.bmp"
  expect "read-only input as output, directory $dirmode" 2 "$open_failed" -- \
    "${as_user[@]}" "$call" "$d/self.bmp" "$d/self.bmp" || true
  same "$d/self.bmp" "$work/self.bmp" "read-only input as output, directory $dirmode"
  only "$d" "read-only input as output, directory $dirmode" in.bmp out.bmp self.bmp
done

# --- a file-size limit while replacing the input itself
# SIGXFSZ ignored, so the write fails with EFBIG instead of killing the host.
d=$work/limit
mkdir "$d"
"$call" --make 300 300 "$work/big.bmp"
size=$(stat -c %s "$work/big.bmp")
for limit in $((size / 2)) $((size - 1)) 54; do
  cp "$work/big.bmp" "$d/in.bmp"
  expect "input replaced under a limit of $limit of $size bytes" 2 "$write_failed" -- \
    bash -c 'trap "" XFSZ; exec prlimit --fsize="$1" -- "$2" "$3" "$3"' _ "$limit" "$call" "$d/in.bmp" || true
  same "$d/in.bmp" "$work/big.bmp" "input replaced under a limit of $limit"
  only "$d" "input replaced under a limit of $limit" in.bmp
done
# Written in place (a second hard link; a writable file in a directory closed to the
# caller), the final size is reserved before any byte changes: the limit refuses the
# write and the file keeps every old byte, under both names.
rm -f "$d/in.bmp"
for limit in $((size / 2)) $((size - 1)); do
  cp "$work/big.bmp" "$d/in.bmp"
  ln "$d/in.bmp" "$d/alias.bmp"
  expect "hard-linked input replaced under a limit of $limit" 2 "$write_failed" -- \
    bash -c 'trap "" XFSZ; exec prlimit --fsize="$1" -- "$2" "$3" "$3"' _ "$limit" "$call" "$d/in.bmp" || true
  same "$d/alias.bmp" "$work/big.bmp" "hard-linked input replaced under a limit of $limit"
  only "$d" "hard-linked input replaced under a limit of $limit" in.bmp alias.bmp
  rm -f "$d/in.bmp" "$d/alias.bmp"
done
closed=$work/closed
mkdir "$closed"
cp "$work/big.bmp" "$closed/in.bmp"
chmod 666 "$closed/in.bmp"
chmod 555 "$closed"
expect "input in a closed directory under a limit" 2 "$write_failed" -- \
  "${as_user[@]}" bash -c 'trap "" XFSZ; exec prlimit --fsize="$1" -- "$2" "$3" "$3"' _ $((size - 1)) "$call" "$closed/in.bmp" || true
same "$closed/in.bmp" "$work/big.bmp" "input in a closed directory under a limit"
expect "input in a closed directory" 0 "$applied" -- "${as_user[@]}" "$call" "$closed/in.bmp" "$closed/in.bmp" || true
only "$closed" "input in a closed directory" in.bmp
chmod 755 "$closed"

# The control: a limit the result just fits in lets the replacement through.
cp "$work/big.bmp" "$d/in.bmp"
expect "input replaced under a limit of exactly its size" 0 "$applied" -- \
  bash -c 'trap "" XFSZ; exec prlimit --fsize="$1" -- "$2" "$3" "$3"' _ "$size" "$call" "$d/in.bmp" || true
if cmp -s "$d/in.bmp" "$work/big.bmp"; then
  echo "FAIL: the input was not replaced under a sufficient limit"
  failures=$((failures + 1))
fi
only "$d" "input replaced under a sufficient limit" in.bmp

if [ "$failures" -ne 0 ]; then
  echo "$failures disk-failure checks failed"
  exit 1
fi
echo "disk-failure checks passed"
