// SPDX-License-Identifier: MIT
#include "link/operations.h"

#include "link/links.h"

namespace krt::link {

void CloseField(platform::OsHandle &field) {
    if (platform::IsOpen(field)) platform::Active().CloseHandle(field);
    // The field is a reference, so a repeated call finds it not open and skips CloseHandle.
    field = platform::kInvalidHandle;
}

}  // namespace krt::link
