#!/bin/sh
# SPDX-License-Identifier: MIT
# Linker launcher of krt.dll: runs the link that CMake asks of the -posix compiler driver with
# its -win32 twin, so that the DLL gets the compiler runtime of the Win32 thread model
# (libstdc++, libgcc without winpthreads). The library's objects use no std::thread,
# std::mutex or other part of the runtime that differs between the two (platform/sync.h);
# anything that did would stay an undefined pthread_ symbol and fail this link.
set -eu
driver=$1
shift
case $driver in
    *-posix) exec "${driver%-posix}-win32" "$@" ;;
    *) echo "win32-thread-runtime-link: $driver is not a -posix compiler driver" >&2; exit 1 ;;
esac
