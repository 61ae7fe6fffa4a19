# 32-bit x86 Linux with Debian's i686-linux-gnu cross compiler: size checks written in
# size_t or long that hold on 64-bit can wrap here. The top-level quindra_flags give
# every 32-bit x86 build SSE arithmetic rather than x87.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

# The cross sysroot, plus Debian's i386 multiarch tree where libgtest-dev:i386 lives.
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu /usr/lib/i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
if(NOT DEFINED GTest_DIR)
  set(GTest_DIR /usr/lib/i386-linux-gnu/cmake/GTest CACHE PATH "GoogleTest for i386")
endif()

# An x86-64 kernel runs i386 binaries itself once the i386 C and C++ runtimes are
# installed (libc6:i386, libstdc++6:i386); without them, qemu-user with the cross sysroot.
if(NOT EXISTS /lib/ld-linux.so.2 OR NOT EXISTS /usr/lib/i386-linux-gnu/libstdc++.so.6)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-i386 -L /usr/i686-linux-gnu)
endif()
