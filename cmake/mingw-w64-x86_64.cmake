# Cross build for 64-bit Windows with Debian's MinGW-w64 (packages
# g++-mingw-w64-x86-64-posix and wine64), for the mail library and its tests:
#   cmake -S . -B build-windows -G Ninja -DMAVIK_WITH_QT=OFF -DMAVIK_BENCH=OFF \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Qt for Windows is not packaged by Debian, so the Qt layers stay off.
#
# The posix threads variant of the compiler is required: the win32 variant of
# Debian's libstdc++ has no std::mutex or std::thread, which the library uses.
# Programs are linked statically (libstdc++, libgcc, winpthread), so they run
# without any MinGW DLL beside them. CTest and test discovery run them through
# scripts/wine-run: Wine in a private prefix of the build tree, no display.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run;${CMAKE_BINARY_DIR}/wineprefix")
# How the programs run by the emulator see the build machine's "/": Wine's
# drive Z:, which scripts/wine-run keeps mapped there. Paths of the source and
# build trees compiled into the tests start with it (mavik_target_path).
set(MAVIK_HOST_ROOT_ON_TARGET "Z:")
