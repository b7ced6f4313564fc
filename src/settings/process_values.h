/* SPDX-License-Identifier: MIT */
// The process-wide values of the library, with their load-time defaults. They are plain
// memory, unguarded by design: callers serialise their calls into the library.
//
// They live below every layer that reads them, and this header depends on nothing else of
// ours but the public header (for the calling convention of the progress hook), so every layer
// may read the values it needs (the protocol reads the open password, the Linux platform the
// COM port map) with no include running up to the exported entry points. The instruction-code
// offset is not among them: each DeviceHandle keeps its own.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "krt.h"  // KRT_API only: the progress hook keeps the exports' calling convention

namespace krt {

inline constexpr int kComPortCount = 16;

struct ProcessValues {
    // The password every open verifies, sent in array order.
    std::array<std::uint8_t, 4> openPassword{0, 0, 0, 0};
    // Bytes of one template.
    int templateLength = 512;
    // Image geometry in pixels.
    int imageWidth = 256;
    int imageHeight = 288;
    // The manual-reset event the USB link uses for every control request (null when none).
    void *usbIoEvent = nullptr;
    // COM port n (1..16) is comPortPaths[n-1]; empty means the platform's default name.
    std::array<std::string, kComPortCount> comPortPaths{};
    // The progress hook of the bulk transfers (KRTSetProgressCallback): called with bytes done
    // and bytes expected, and the caller's context; null when off.
    void(KRT_API *progress)(int bytesDone, int bytesExpected, void *context) = nullptr;
    void *progressContext = nullptr;
};

// The one instance.
ProcessValues &Process();

// Sets every value to its load-time default (keeps usbIoEvent, which only load creates).
void ResetProcessValues();

}  // namespace krt
