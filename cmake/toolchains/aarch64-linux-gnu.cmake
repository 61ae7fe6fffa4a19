# 64-bit ARM Linux with Debian's cross compiler (g++-aarch64-linux-gnu), tests under qemu.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUINDRA_TARGET_TRIPLE aarch64-linux-gnu)
set(QUINDRA_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
