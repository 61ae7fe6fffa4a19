# Cross build of the Windows DLL for 32-bit x86 with MinGW-w64 (posix thread model).
# SSE arithmetic, not x87: the remap's single-precision results must not depend on
# the x87 unit's wider intermediates.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(QUINDRA_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
