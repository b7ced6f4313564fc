# SPDX-License-Identifier: MIT
# Shared part of the mingw-w64 cross toolchains. The including file sets KRT_MINGW_TRIPLET
# (i686-w64-mingw32 or x86_64-w64-mingw32) and CMAKE_SYSTEM_PROCESSOR.
#
# The -posix compiler variants are used: their runtime (winpthreads) gives std::thread and
# std::mutex. The runtime libraries are linked statically, so every program and the DLL import
# nothing but system DLLs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${KRT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KRT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KRT_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KRT_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
