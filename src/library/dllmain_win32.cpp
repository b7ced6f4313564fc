// SPDX-License-Identifier: MIT
// Library load on Windows. When a process loads the DLL, the process-wide values take their
// defaults and the USB link's event is created; nothing else runs at load, and thread
// notifications are ignored.
#include "krt.h"
#include "platform/platform.h"
#include "settings/process_values.h"

namespace {

// The DllMain reasons, as the loader passes them.
constexpr unsigned long kProcessDetach = 0;
constexpr unsigned long kProcessAttach = 1;

}  // namespace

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
    }
    return 1;
}
