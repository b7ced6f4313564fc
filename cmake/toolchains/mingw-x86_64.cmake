# SPDX-License-Identifier: MIT
# 64-bit Windows with mingw-w64 from Debian's packages (g++-mingw-w64-x86-64).
set(KRT_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
