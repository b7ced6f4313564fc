# SPDX-License-Identifier: MIT
# 32-bit Windows with mingw-w64 from Debian's packages (g++-mingw-w64-i686).
set(KRT_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
