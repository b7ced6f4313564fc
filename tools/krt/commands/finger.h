/* SPDX-License-Identifier: MIT */
// Waiting for a finger on the sensor, and for it to leave.
#pragma once

#include "commands.h"

namespace krt::cli {

// Captures an image: asks the user with `prompt`, then polls the module until a finger is on
// the sensor, for at most timeoutMs. False with the failure in `outcome` (no finger in time,
// Ctrl-C, or the module's error).
bool CaptureFinger(Session &session, const Globals &globals, const std::string &prompt,
                   int timeoutMs, Outcome &outcome);

// Captures an image and turns it into features in `buffer`; an image too poor for features is
// captured again while time is left.
bool CaptureFeatures(Session &session, const Globals &globals, const std::string &prompt,
                     int buffer, int timeoutMs, Outcome &outcome);

// Polls until no finger is on the sensor.
bool WaitForLift(Session &session, const Globals &globals, int timeoutMs, Outcome &outcome);

}  // namespace krt::cli
