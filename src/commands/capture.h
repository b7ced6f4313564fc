// Capture, enrolment and matching: one exchange each.
#pragma once

#include <cstdint>

#include "protocol/device_handle.h"

namespace krt::commands {

int GetImage(DeviceHandle *handle, std::uint32_t address);

}  // namespace krt::commands
