/* SPDX-License-Identifier: MIT */
// A recording fake of the platform layer, for tests. Every call is appended to `calls` as
// one line ("SerialOpen COM9", "SerialPurge 0x0c", ...), so a test can assert the exact order
// of what the code under test asked of the system. Results are scripted by the public fields;
// the defaults make every call succeed. The serial port reads from `input` and writes to
// `output`; the clock is virtual and a read that finds no byte advances it by the port's
// read time-out, so time-outs run instantly.
//
// ScopedFake installs a fake for its lifetime and restores the real platform afterwards.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/fake/fake_painting.h"
#include "platform/fake/fake_storage.h"
#include "platform/fake/fake_usb.h"
#include "platform/platform.h"

namespace krt::platform {

class FakePlatform : public FakeUsbDriver {
public:
    FakePlatform() : FakeUsbDriver(calls, now, handles) {}

    std::vector<std::string> calls;

    // Serial port scripting.
    bool openFails = false;
    bool getStateFails = false;
    bool setStateFails = false;
    bool getTimeoutsFails = false;
    bool clearErrorsFails = false;
    int writesBeforeFailure = -1;  // -1: every write succeeds
    // Writes that then succeed as calls but take no byte, as a write whose time-out ran out
    // on a full output queue does (-1: none; 0: from the next write on).
    int writesBeforeZeroWrites = -1;
    // Bytes read before the line dies: from then on every read fails at once, as on an
    // unplugged adapter or a hung-up line (-1: the line never dies).
    int readsBeforeDeadLine = -1;
    SerialState portState{};  // what GetState reports; SetState stores here
    SerialTimeouts portTimeouts{1, 2, 3, 4, 5};
    std::deque<std::uint8_t> input;
    std::vector<std::uint8_t> output;
    // Called after every byte written, so a test can queue a reply to a complete frame.
    std::function<void(FakePlatform &)> onWrite;
    // Called at the start of every one-byte read (a test raises a cancel from here).
    std::function<void(FakePlatform &)> onReadByte;

    std::uint32_t now = 0;
    std::uint16_t language = 0x0409;

    // The handles this fake has handed out (ports, volumes and disks, the disk interface set,
    // the driver's files) and not seen closed, by identity.
    FakeHandleLedger handles;
    int OpenHandles() const { return static_cast<int>(handles.open.size()); }

    OsHandle SerialOpen(const char *name) override;
    bool SerialPurge(OsHandle port, std::uint32_t flags) override;
    bool SerialGetState(OsHandle port, SerialState *state) override;
    bool SerialSetState(OsHandle port, const SerialState &state) override;
    bool SerialGetTimeouts(OsHandle port, SerialTimeouts *timeouts) override;
    bool SerialSetTimeouts(OsHandle port, const SerialTimeouts &timeouts) override;
    bool SerialClearErrors(OsHandle port) override;
    bool SerialReadByte(OsHandle port, std::uint8_t *byte, std::uint32_t *count) override;
    bool SerialWriteByte(OsHandle port, std::uint8_t byte, std::uint32_t *count) override;
    bool CloseHandle(OsHandle handle) override;
    std::uint32_t TickCount() override;
    void Sleep(std::uint32_t ms) override;
    std::uint16_t SystemLanguage() override;

    // Drive letters, SCSI disks and the disk interface set (fake_storage.h). The
    // device-interface group serves the disk class from `storage` and every other class from
    // the USB driver's fake.
    FakeStorage storage;
    std::uint32_t StorageDriveType(const char *rootName) override;
    OsHandle StorageOpen(const char *name) override;
    OsHandle GetDeviceInterfaceSet(const Guid &interfaceClass) override;
    EnumResult EnumDeviceInterface(OsHandle set, const Guid &interfaceClass, std::uint32_t position,
                                   DeviceInterface *found) override;
    int GetDeviceInterfacePath(OsHandle set, const DeviceInterface &iface, char *path,
                               std::size_t capacity) override;
    bool DestroyDeviceInterfaceSet(OsHandle set) override;
    bool ScsiPassThroughDirect(OsHandle device, ScsiRequest &request) override;
    // The painting group, with its own call log (fake_painting.h).
    FakePainting painting;
    Painting &Paint() override { return painting; }

    // Calls whose line starts with `prefix`.
    int CountCalls(const std::string &prefix) const;

private:
    std::uintptr_t nextHandle_ = 0x100;
};

class ScopedFake {
public:
    ScopedFake() { Install(&fake); }
    ~ScopedFake() { Install(nullptr); }
    ScopedFake(const ScopedFake &) = delete;
    ScopedFake &operator=(const ScopedFake &) = delete;

    FakePlatform fake;
};

}  // namespace krt::platform
