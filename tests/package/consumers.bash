# Builds the example hosts against an installed copy and runs them: with find_package
# (shared and static targets), with pkg-config (shared, and --static), and with dlopen.
# Sourced by package_test.sh (an install into a temporary prefix) and by
# scripts/ci/15-package.sh (the Debian package, installed in /usr).
#
# check_consumers SOURCE_DIR WORK [PREFIX]
#   WORK holds in.bmp and expected.bmp (the tool's output for it). Without PREFIX the
#   system's own search paths are used: no CMAKE_PREFIX_PATH, PKG_CONFIG_PATH or
#   LD_LIBRARY_PATH, and dlopen by the library's SONAME.
#   From the environment: CC, CFLAGS, LDFLAGS, and QUINDRA_SANITIZED=1 for an
#   instrumented build (which cannot be linked with -static).

# check_host NAME COMMAND...: runs a host, checks its line, exit status and output file.
check_host() {
  local name=$1 line
  shift
  rm -f "$work/out.bmp"
  line=$("$@" 2>"$work/$name.err") || {
    cat "$work/$name.err" >&2
    echo "$name failed" >&2
    return 1
  }
  if [ "$line" != "Fisheye effect applied and saved to output.bmp" ]; then
    echo "$name printed: $line" >&2
    return 1
  fi
  cmp "$work/out.bmp" "$work/expected.bmp" || { echo "$name: wrong output" >&2; return 1; }
  echo "$name: ok"
}

# not_needed NAME PROGRAM: the program has the module linked in, not loaded.
not_needed() {
  if readelf -d "$2" | grep -q 'NEEDED.*libQuindraBMPFishEye'; then
    echo "$1: linked against the shared library, not the archive" >&2
    return 1
  fi
}

check_consumers() {
  local source=$1 prefix=${3:-}
  work=$2
  local cc=${CC:-cc} warn=(-std=c11 -Wall -Wextra -Wpedantic -Werror)
  local run_env=() cmake_prefix=() libdir
  if [ -n "$prefix" ]; then
    libdir=$(dirname "$(find "$prefix" -name 'libQuindraBMPFishEye.so.1' | head -n1)")
    export PKG_CONFIG_PATH=$libdir/pkgconfig
    run_env=(env "LD_LIBRARY_PATH=$libdir")
    cmake_prefix=(-DCMAKE_PREFIX_PATH="$prefix")
  else
    unset PKG_CONFIG_PATH
  fi

  # 1. CMake: find_package(QuindraBMPFishEye CONFIG COMPONENTS shared static).
  cmake -S "$source/tests/package/consumer" -B "$work/consumer" -G Ninja "${cmake_prefix[@]}" \
    -DHOST_SOURCE="$source/examples/host_link.c" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_C_FLAGS="${CFLAGS:-}" -DCMAKE_EXE_LINKER_FLAGS="${LDFLAGS:-}" \
    -DCMAKE_BUILD_TYPE=Release >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; return 1; }
  cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log" >&2; return 1; }
  check_host find_package "$work/consumer/host_link" "$work/in.bmp" "$work/out.bmp"
  not_needed find_package-static "$work/consumer/host_link_static"
  check_host find_package-static "$work/consumer/host_link_static" "$work/in.bmp" "$work/out.bmp"

  # 2. pkg-config, the way a Makefile would do it.
  [ "$(pkg-config --modversion QuindraBMPFishEye)" = "1.0.0.1" ] || {
    echo "pkg-config: version $(pkg-config --modversion QuindraBMPFishEye)" >&2
    return 1
  }
  # shellcheck disable=SC2046,SC2086
  "$cc" ${CFLAGS:-} "${warn[@]}" "$source/examples/host_link.c" \
    $(pkg-config --cflags --libs QuindraBMPFishEye) ${LDFLAGS:-} -o "$work/host_pkg"
  check_host pkg-config "${run_env[@]}" "$work/host_pkg" "$work/in.bmp" "$work/out.bmp"

  # 3. pkg-config --static: a program with no shared library at all. The sanitizer
  # runtimes are shared libraries, so an instrumented build takes the archive by name
  # and the rest of what --static lists.
  if [ "${QUINDRA_SANITIZED:-0}" != 1 ]; then
    # shellcheck disable=SC2046,SC2086
    "$cc" ${CFLAGS:-} "${warn[@]}" -static "$source/examples/host_link.c" \
      $(pkg-config --static --cflags --libs QuindraBMPFishEye) ${LDFLAGS:-} -o "$work/host_static"
    if readelf -d "$work/host_static" | grep -q NEEDED; then
      echo "pkg-config --static: the program needs shared libraries:" >&2
      readelf -d "$work/host_static" | grep NEEDED >&2
      return 1
    fi
  else
    local private
    private=$(pkg-config --static --libs QuindraBMPFishEye | sed 's/-lQuindraBMPFishEye//')
    # shellcheck disable=SC2046,SC2086
    "$cc" ${CFLAGS:-} "${warn[@]}" "$source/examples/host_link.c" \
      $(pkg-config --cflags QuindraBMPFishEye) \
      "$(pkg-config --variable=libdir QuindraBMPFishEye)/libQuindraBMPFishEye.a" \
      $private ${LDFLAGS:-} -o "$work/host_static"
    not_needed pkg-config-static "$work/host_static"
  fi
  check_host pkg-config-static "$work/host_static" "$work/in.bmp" "$work/out.bmp"

  # 4. dlopen/dlsym: only the header at build time, the library found at run time.
  local include_flags=() module=libQuindraBMPFishEye.so.1
  if [ -n "$prefix" ]; then
    include_flags=(-I"$prefix/include")
    module=$libdir/libQuindraBMPFishEye.so.1
  fi
  # shellcheck disable=SC2086
  "$cc" ${CFLAGS:-} "${warn[@]}" "${include_flags[@]}" "$source/examples/host_dlopen.c" \
    ${LDFLAGS:-} -ldl -o "$work/host_dl"
  check_host dlopen "$work/host_dl" "$module" "$work/in.bmp" "$work/out.bmp"
}
