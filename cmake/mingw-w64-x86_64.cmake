# Cross-compiling for Windows x86-64 with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix,
# gcc-mingw-w64-x86-64-posix, binutils-mingw-w64-x86-64).
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# The POSIX thread model is required: the win32 variant of the compiler has no std::thread or
# std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVID_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVID_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVID_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVID_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${KORVID_MINGW_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KORVID_MINGW_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${KORVID_MINGW_TRIPLET}-objdump CACHE FILEPATH "")

# Headers and libraries from the MinGW sysroot only; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KORVID_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
