# SPDX-License-Identifier: MIT
# clang-cl and lld-link for Windows, on a machine without the Windows SDK or Microsoft's C
# runtime: enough to compile C against krt.h and link with krt.lib. KRT_MSVC_TARGET is the
# target triple (i686-pc-windows-msvc, x86_64-pc-windows-msvc).
set(CMAKE_SYSTEM_NAME Windows)
if(KRT_MSVC_TARGET MATCHES "^i686")
  set(CMAKE_SYSTEM_PROCESSOR X86)
else()
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
endif()
find_program(KRT_CLANG_CL NAMES clang-cl clang-cl-14 clang-cl-15 REQUIRED)
find_program(KRT_LLD_LINK NAMES lld-link lld-link-14 lld-link-15 REQUIRED)
set(CMAKE_C_COMPILER ${KRT_CLANG_CL})
set(CMAKE_C_COMPILER_TARGET ${KRT_MSVC_TARGET})
set(CMAKE_LINKER ${KRT_LLD_LINK})
find_program(CMAKE_RC_COMPILER NAMES llvm-rc llvm-rc-14)
find_program(CMAKE_MT NAMES llvm-mt llvm-mt-14)
# The compiler check would link a program with the C runtime, which is not here.
set(CMAKE_C_COMPILER_WORKS TRUE)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_MSVC_RUNTIME_LIBRARY "")
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
