// SPDX-License-Identifier: MIT
#include "settings/process_values.h"

namespace krt {

ProcessValues &Process() {
    static ProcessValues values;
    return values;
}

void ResetProcessValues() {
    ProcessValues &values = Process();
    // The assignment below replaces the whole struct, so the event must be saved before it and
    // restored after.
    void *const event = values.usbIoEvent;
    values = ProcessValues{};
    values.usbIoEvent = event;
}

}  // namespace krt
