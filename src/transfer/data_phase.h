/* SPDX-License-Identifier: MIT */
// The data phase of a bulk transfer on the serial link, after the module acknowledged the
// command: receiving PID_DATA packets up to the closing PID_END packet, and sending them. The
// template, information-page and image transfers share these loops; they differ only in the
// rules below and in what they do with the bytes.
//
// The progress hook (the handle's, else the process-wide one) is called after every packet, in
// both directions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/device_handle.h"

namespace krt::transfer {

// Each packet of a data phase is awaited this long in all (header and rest), and an upload of
// a template or of the information page must be over within it too; a failed phase is
// drained for up to this long.
inline constexpr std::uint32_t kDataWait = 8000;
// The wait the raw operations of the two USB links get for templates and the information page.
inline constexpr std::uint32_t kRawDataWait = 2000;

// Calls the handle's progress hook, else the process-wide one, if set, with bytesDone held to
// bytesExpected.
void ReportProgress(DeviceHandle *handle, std::size_t bytesDone, std::size_t bytesExpected);

struct UploadRules {
    // The result once a data-phase packet was an acknowledgement with a non-zero code (the
    // packet is still taken as data): -3 for templates and the page, -2 for images.
    int failedAckResult = -3;
    // Whether the whole data phase must end within kDataWait of its start.
    bool timeLimited = true;
};

struct ReceivedData {
    // 0, -2 (a packet did not arrive, the time limit passed, or the module sent more than
    // `capacity`), or the rules' failedAckResult.
    int result = 0;
    // The end packet arrived.
    bool ended = false;
    // Bytes copied into the destination: never more than its capacity.
    std::size_t kept = 0;
};

// Receives packets into `destination` (capacity bytes) until the end packet. Payloads are
// copied in order; bytes beyond the capacity are not copied (the packets are still read up to
// the end packet, so that the line stays in step) and make the result -2. A packet whose
// length field is below 2 carries no payload. The hook is told the bytes kept against
// `expected`. When a packet does not arrive whole, the rest of the phase is drained before
// the -2 returns (not after a cancel: that call returns at once).
ReceivedData ReceiveData(DeviceHandle *handle, std::uint8_t *destination, std::size_t capacity,
                         std::size_t expected, const UploadRules &rules);

// Sends `count` bytes of `data` in PID_DATA packets of the handle's packet size, the last
// (between 0 and a full packet of bytes) as the PID_END packet, pausing pauseMs after each
// PID_DATA packet when non-zero: pauseMs of idle line, counted from when the packet has left
// the line. Returns 0, or -1 when a packet could not be sent (or the
// handle's packet size is not one a frame can carry).
int SendData(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *data,
             std::size_t count, std::uint32_t pauseMs);

}  // namespace krt::transfer
