// SPDX-License-Identifier: MIT
#include "platform/win32/win32_api.h"

namespace krt::platform::win32 {
namespace {

// Set by tests; null: the system's table.
const Api *g_api = nullptr;

}  // namespace

// Made at first use: the addresses of imported functions are known only once the DLL is
// loaded, and DllMain may ask for the table before any other code runs.
const Api &SystemApi() {
    // Designated initialisers must keep the order in which Api declares its members. A member left
    // out here still compiles but becomes null, and a call through it would jump to address zero,
    // so a new entry point needs a line in both places. The static is filled once, and threads
    // that arrive together at first use wait until it is complete.
    static const Api system = {
        .CreateFileA = ::CreateFileA,
        .CloseHandle = ::CloseHandle,
        .ReadFile = ::ReadFile,
        .WriteFile = ::WriteFile,
        .DeviceIoControl = ::DeviceIoControl,
        .PurgeComm = ::PurgeComm,
        .GetCommState = ::GetCommState,
        .SetCommState = ::SetCommState,
        .GetCommTimeouts = ::GetCommTimeouts,
        .SetCommTimeouts = ::SetCommTimeouts,
        .ClearCommError = ::ClearCommError,
        .GetDriveTypeA = ::GetDriveTypeA,
        .SetupDiGetClassDevsA = ::SetupDiGetClassDevsA,
        .SetupDiEnumDeviceInterfaces = ::SetupDiEnumDeviceInterfaces,
        .SetupDiGetDeviceInterfaceDetailA = ::SetupDiGetDeviceInterfaceDetailA,
        .SetupDiDestroyDeviceInfoList = ::SetupDiDestroyDeviceInfoList,
        .CreateEventA = ::CreateEventA,
        .ResetEvent = ::ResetEvent,
        .WaitForSingleObject = ::WaitForSingleObject,
        .WaitForMultipleObjects = ::WaitForMultipleObjects,
        .GetTickCount = ::GetTickCount,
        .Sleep = ::Sleep,
        .GetSystemDefaultLangID = ::GetSystemDefaultLangID,
        .IsWindow = ::IsWindow,
        .MessageBoxA = ::MessageBoxA,
        .GetDC = ::GetDC,
        .ReleaseDC = ::ReleaseDC,
        .GetClientRect = ::GetClientRect,
        .GlobalAlloc = ::GlobalAlloc,
        .GlobalLock = ::GlobalLock,
        .GlobalUnlock = ::GlobalUnlock,
        .GlobalFree = ::GlobalFree,
        .CreateCompatibleDC = ::CreateCompatibleDC,
        .DeleteDC = ::DeleteDC,
        .SelectObject = ::SelectObject,
        .CreatePalette = ::CreatePalette,
        .SelectPalette = ::SelectPalette,
        .RealizePalette = ::RealizePalette,
        .CreateDIBitmap = ::CreateDIBitmap,
        .GetObjectA = ::GetObjectA,
        .StretchBlt = ::StretchBlt,
        .DeleteObject = ::DeleteObject,
    };
    return system;
}

// The choice is made anew at each call, so a reference kept across SetApi still names the earlier
// table. The switch is for the whole table: a null member in a test's table is not filled from the
// system's.
const Api &Calls() {
    return g_api != nullptr ? *g_api : SystemApi();
}

// Only the address is stored, without a lock, so no other thread may be inside Calls() during the
// change.
void SetApi(const Api *api) {
    g_api = api;
}

}  // namespace krt::platform::win32
