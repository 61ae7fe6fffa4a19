# Shared by the ARM Linux toolchain files: Debian's cross compiler for
# QUINDRA_TARGET_TRIPLE, and qemu-user (QUINDRA_QEMU) to run what it builds. ctest
# prefixes every test command that names a target with the emulator, and
# gtest_discover_tests lists the tests through it at build time.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QUINDRA_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QUINDRA_TARGET_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${QUINDRA_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's multiarch GoogleTest (libgtest-dev:<arch>) lives outside the root path.
set(GTest_DIR /usr/lib/${QUINDRA_TARGET_TRIPLE}/cmake/GTest CACHE PATH
    "GoogleTest package built for the target")

# No binfmt handler is assumed: qemu is named, with the target's loader and libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUINDRA_QEMU};-L;/usr/${QUINDRA_TARGET_TRIPLE})
