/* SPDX-License-Identifier: MIT */
// The operations of one link: the interface the protocol core drives every link through. It is
// declared here, in the protocol layer, and each link (src/link/, one layer up) defines its
// table, so that every include points down: the core knows the shape of a link and the names
// of the three tables, never a link's code. Each link file exports exactly one const instance of
// this table; a handle points to the table of the link it was opened on (set when its record is
// made, from the table whose deviceType matches), and everything above the links reaches the link
// only through it, so that no code above asks which link a handle runs on.
//
// Writing a new link: fill every required member with designated initialisers, leave the
// optional ones null, and add the table to the list in link_operations.cpp.
#pragma once

#include <cstdint>

struct DeviceHandle;

namespace krt::link {

// What an open is asked for; each link reads only what names its device.
struct OpenRequest {
    int comPort = 0;         // serial: 1..16 (COM1..COM16)
    int baudMultiplier = 0;  // serial: baud rate in units of 9600
    int deviceIndex = 0;     // USB bulk and mass storage: 0-based index among the modules found
    int packetSize = 0;      // payload bytes of one data packet the host sends: 32..256
};

struct Operations {
    // The DeviceType this link serves: what GetDeviceType reports for its handles.
    int deviceType;

    // Required. Opens the link's device and makes a new record for it (through
    // protocol::NewDeviceHandle), stored behind *handleOut. Returns 0 on success; otherwise a
    // negative code, with or without a record stored (a record stored by a failed open is
    // the caller's to close).
    int (*open)(DeviceHandle **handleOut, const OpenRequest &request);

    // Required. Wraps one command body into a frame and writes it. Returns 1 when the frame
    // went out, 0 when not (the reason stays inside the link).
    int (*send)(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *body);

    // Required. Reads one reply frame and copies its body (at most 350 bytes) to `body`.
    // `replySize` is the transfer size of links that read whole transfers (64 or 512);
    // `waitMs` is the caller's wait, `limitMs` bounds the whole receive where the link
    // measures its own waits. Returns 1 with a body, 0 without.
    int (*receive)(DeviceHandle *handle, std::uint8_t *body, int replySize, std::uint32_t waitMs,
                   std::uint32_t limitMs);

    // Optional: null for links whose transfers cannot run out of step with the module. Reads
    // and drops what the module still sends of a failed data phase, within waitMs.
    void (*drain)(DeviceHandle *handle, std::uint32_t waitMs);

    // Optional, all four or none: the raw data phase of a link that moves data with no
    // packets and no acknowledgement (see raw_data.h for the contracts). Null for a link whose
    // transfers use data packets. Each returns 0 or the link's own failure code.
    int (*readData)(DeviceHandle *handle, std::uint8_t *data, int *count, std::uint32_t waitMs);
    int (*writeData)(DeviceHandle *handle, const std::uint8_t *data, int count,
                     std::uint32_t waitMs);
    int (*readImage)(DeviceHandle *handle, std::uint8_t *image, int count, int *received);
    int (*writeImage)(DeviceHandle *handle, const std::uint8_t *image, int count);

    // Required. Closes the OS handles of the record that are open (in the order the link
    // needs) and leaves them not open; the record itself is freed by the caller. No result.
    void (*close)(DeviceHandle *handle);
};

// One table per link.
extern const Operations kSerialLink;  // DEVICE_COM, local ports and network ports alike
extern const Operations kUsbLink;     // DEVICE_USB
extern const Operations kUDiskLink;   // DEVICE_UDISK

// The table that serves deviceType, or null for a value that names no link.
const Operations *LinkFor(int deviceType);

}  // namespace krt::link
