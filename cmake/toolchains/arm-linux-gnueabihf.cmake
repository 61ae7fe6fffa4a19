# 32-bit ARM Linux, hard-float ABI, with Debian's cross compiler (g++-arm-linux-gnueabihf)
# and its default FPU (VFPv3-D16, which has no fused multiply-add); tests under qemu.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QUINDRA_TARGET_TRIPLE arm-linux-gnueabihf)
set(QUINDRA_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross-common.cmake)
