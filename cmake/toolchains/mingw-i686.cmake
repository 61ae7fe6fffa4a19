# Cross build of the Windows DLL for 32-bit x86 with MinGW-w64 (posix thread model).
# SSE arithmetic, not x87, comes from the top-level quindra_flags, as for every 32-bit
# x86 build.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(QUINDRA_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
