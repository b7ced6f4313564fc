/* SPDX-License-Identifier: MIT */
// What the library's load asks of the system on Windows, kept apart so that the load code
// needs no system header.
#pragma once

#include "platform/platform.h"

namespace krt::platform {

// CreateEventA(no security attributes, manual reset, not signalled, unnamed): the event the
// USB link uses for every control request. Null when the system refuses.
OsHandle CreateUsbIoEvent();

}  // namespace krt::platform
