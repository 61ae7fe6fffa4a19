# Shared by the MinGW-w64 toolchain files; QUINDRA_MINGW_TRIPLE names the target.
set(CMAKE_C_COMPILER ${QUINDRA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUINDRA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUINDRA_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${QUINDRA_MINGW_TRIPLE}-dlltool)
set(CMAKE_AR ${QUINDRA_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUINDRA_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${QUINDRA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The GCC runtimes and winpthreads linked in: a plain Windows machine has none of their
# DLLs. -static-libgcc/-static-libstdc++ alone still leave libwinpthread-1.dll behind.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")

find_program(QUINDRA_WINE wine REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUINDRA_WINE})
