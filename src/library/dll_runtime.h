// SPDX-License-Identifier: MIT
// What krt.dll gives back of its compiler runtime when it is unloaded or a thread ends
// (dll_runtime_win32.cpp, a part of the DLL alone). DllMain, which the tests call too, calls
// it through this pointer, null in every program that only links the library's objects.
#pragma once

namespace krt::library {

// reason: DllMain's; called on a thread's end and on an unload by FreeLibrary, never at
// process exit.
extern void (*g_runtimeNotification)(unsigned long reason);

}  // namespace krt::library
