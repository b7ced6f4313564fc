/* SPDX-License-Identifier: MIT */
// The Win32 entry points the Windows platform layer calls, one member each, typed with the
// system's own declaration (calling convention included). The layer reaches the system only
// through Api(), so that a test can put a table of its own in its place (SetApi) and see each
// call's arguments byte for byte, as the system would receive them, without a device behind
// them. GetLastError and SetLastError are called directly: a replacement sets the thread's
// last error as the system would, and the layer reads it the same way.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h first: setupapi.h builds on its types.
#include <setupapi.h>

namespace krt::platform::win32 {

struct Api {
    // ---- files, devices and serial ports ----
    decltype(&::CreateFileA) CreateFileA;
    decltype(&::CloseHandle) CloseHandle;
    decltype(&::ReadFile) ReadFile;
    decltype(&::WriteFile) WriteFile;
    decltype(&::DeviceIoControl) DeviceIoControl;
    decltype(&::PurgeComm) PurgeComm;
    decltype(&::GetCommState) GetCommState;
    decltype(&::SetCommState) SetCommState;
    decltype(&::GetCommTimeouts) GetCommTimeouts;
    decltype(&::SetCommTimeouts) SetCommTimeouts;
    decltype(&::ClearCommError) ClearCommError;
    decltype(&::GetDriveTypeA) GetDriveTypeA;
    // ---- device interfaces ----
    decltype(&::SetupDiGetClassDevsA) SetupDiGetClassDevsA;
    decltype(&::SetupDiEnumDeviceInterfaces) SetupDiEnumDeviceInterfaces;
    decltype(&::SetupDiGetDeviceInterfaceDetailA) SetupDiGetDeviceInterfaceDetailA;
    decltype(&::SetupDiDestroyDeviceInfoList) SetupDiDestroyDeviceInfoList;
    // ---- events, clock, language ----
    decltype(&::CreateEventA) CreateEventA;
    decltype(&::ResetEvent) ResetEvent;
    decltype(&::WaitForSingleObject) WaitForSingleObject;
    decltype(&::WaitForMultipleObjects) WaitForMultipleObjects;
    decltype(&::GetTickCount) GetTickCount;
    decltype(&::Sleep) Sleep;
    decltype(&::GetSystemDefaultLangID) GetSystemDefaultLangID;
    // ---- window display: windows, memory blocks and GDI ----
    decltype(&::IsWindow) IsWindow;
    decltype(&::MessageBoxA) MessageBoxA;
    decltype(&::GetDC) GetDC;
    decltype(&::ReleaseDC) ReleaseDC;
    decltype(&::GetClientRect) GetClientRect;
    decltype(&::GlobalAlloc) GlobalAlloc;
    decltype(&::GlobalLock) GlobalLock;
    decltype(&::GlobalUnlock) GlobalUnlock;
    decltype(&::GlobalFree) GlobalFree;
    decltype(&::CreateCompatibleDC) CreateCompatibleDC;
    decltype(&::DeleteDC) DeleteDC;
    decltype(&::SelectObject) SelectObject;
    decltype(&::CreatePalette) CreatePalette;
    decltype(&::SelectPalette) SelectPalette;
    decltype(&::RealizePalette) RealizePalette;
    decltype(&::CreateDIBitmap) CreateDIBitmap;
    decltype(&::GetObjectA) GetObjectA;
    decltype(&::StretchBlt) StretchBlt;
    decltype(&::DeleteObject) DeleteObject;
};

// The table of the system's own functions.
const Api &SystemApi();
// The table in use: the system's unless a test set its own.
const Api &Calls();
// Puts `api` in use (it must outlive its use); nullptr brings back the system's.
void SetApi(const Api *api);

}  // namespace krt::platform::win32
