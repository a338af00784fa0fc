# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads, so std::thread works):
#   cmake -S . -B build/win32 -G Ninja --toolchain cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MUREL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MUREL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MUREL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MUREL_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MUREL_MINGW_PREFIX})
# Programs from the build machine, libraries and headers only from the MinGW tree.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
