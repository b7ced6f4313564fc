/* SPDX-License-Identifier: MIT */
// Keeping the line in step with the module. A module does not stop when the host gives up on
// a call (a cancel, a time-out): it finishes the command it works on and sends that reply, or
// the rest of an upload, and only then reads what the host sent meanwhile. A handle whose call
// ended so is marked out of step; its next command first sends a short probe whose answer
// cannot be mistaken for anything the module may still owe, and drops every frame before that
// answer. Nothing stale can then answer the command, however late it comes, and a module that
// owes nothing costs one short exchange. The ordinary path only tests a flag.
#pragma once

#include <cstdint>

#include "protocol/device_handle.h"

namespace krt::protocol {

// The module may still send an acknowledgement whose length field is `lengthField` (0: no
// acknowledgement of a known length, only frames of another shape or pieces of one).
void MarkOutOfStep(DeviceHandle *handle, int lengthField);

// For a handle marked out of step (a live one): sends the probe and drops every frame up to
// its answer. 0 when the line is in step again; -1 when the probe could not be sent; -2 when
// its answer did not come in time (the handle stays out of step, and the probe's answer is
// now owed as well). A cancel ends it (the call's result then becomes KRT_ERR_CANCELLED).
// The answer is awaited `waitMs` (the wait of the command that follows, at most 8 s), and as
// long again after each frame that passes, at most 160 s in all.
int BringInStep(DeviceHandle *handle, std::uint32_t address, std::uint32_t waitMs);

// After a frame cut short on the line, the module drops the piece it holds once no byte came
// for this long; the next frame waits for it.
inline constexpr std::uint32_t kModuleFrameGapMs = 250;

}  // namespace krt::protocol
