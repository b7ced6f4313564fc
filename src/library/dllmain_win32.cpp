// SPDX-License-Identifier: MIT
// Library load on Windows. When a process loads the DLL, the process-wide values take their
// defaults and the USB link's event is created; nothing else runs at load. When a thread ends
// or FreeLibrary unloads the DLL, the DLL's runtime gives back what it kept for them.
#include "krt.h"
#include "library/dll_runtime.h"
#include "platform/platform.h"
#include "protocol/device_handle.h"
#include "settings/process_values.h"

namespace {

// The DllMain reasons, as the loader passes them.
constexpr unsigned long kProcessDetach = 0;
constexpr unsigned long kProcessAttach = 1;
constexpr unsigned long kThreadDetach = 3;

}  // namespace

namespace krt::library {
void (*g_runtimeNotification)(unsigned long reason) = nullptr;
}  // namespace krt::library

// The loader's entry point; KRT_API is the system's standard calling convention it expects.
// `reserved` is null on a detach by FreeLibrary and non-null when the process is ending.
extern "C" int KRT_API DllMain(void *, unsigned long reason, void *reserved) {
    krt::ProcessValues &values = krt::Process();
    if (reason == kProcessAttach) {
        krt::ResetProcessValues();
        values.usbIoEvent = krt::platform::Native().CreateManualResetEvent();
    } else if (reason == kProcessDetach && reserved == nullptr) {
        // Unloaded while the process goes on: give the event back so that repeated loads
        // leak nothing. At process exit the system reclaims it, and the loader advises
        // against calling into the system then.
        if (krt::platform::IsOpen(values.usbIoEvent))
            krt::platform::Native().CloseHandle(values.usbIoEvent);
        values.usbIoEvent = nullptr;
        krt::platform::ReleaseUnusedState();
        krt::protocol::ReleaseUnusedHandles();
        if (krt::library::g_runtimeNotification != nullptr)
            krt::library::g_runtimeNotification(reason);
    } else if (reason == kThreadDetach && krt::library::g_runtimeNotification != nullptr) {
        krt::library::g_runtimeNotification(reason);
    }
    return 1;
}
