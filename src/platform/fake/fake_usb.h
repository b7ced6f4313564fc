/* SPDX-License-Identifier: MIT */
// The recording fake of the module's USB driver, part of FakePlatform. It stands for what no
// machine here has: the driver's interface class, its device and pipe files and its control
// request. Every call is appended to the platform fake's `calls` as one line, in the order
// made, and every control request is kept whole in `controlRequests`; results are scripted by
// the public fields (the defaults: no interface present). The virtual clock is the platform
// fake's `now`: each write or read attempt on a pipe advances it by `attemptMs`, and a wait on
// an event that stays unsignalled by the whole wait, so that the link's time limits are
// measured on it.
//
// What this driver does with a request is its own choice: it takes every control request at
// once (DeviceIoControl succeeds) unless one is scripted to fail; a failed one may still
// complete late, through the event, when `signalAfterFailure` is set. Request 0 announces a
// command frame and request 1 anything else; PIPE01 takes what the host writes and PIPE00
// gives what `pipeIn` holds.
//
// Lines, with handles printed as in CloseHandle:
//   GetDeviceInterfaceSet {76228C66-9584-42D3-9632-EBAD0A230D13}
//   EnumDeviceInterface 0x700 3          (set, position)
//   GetDeviceInterfacePath 0x700 3 256   (set, position, capacity)
//   DestroyDeviceInterfaceSet 0x700
//   OpenDeviceFile \\?\usb#krt#0\PIPE01
//   DeviceIoControl 0x800 0x222014 74 10 0x900   (device, code, input and output sizes, event)
//   ResetEvent 0x900
//   WaitForEvent 0x900 2000
//   WriteDeviceFile 0x801 12             (pipe, count)
//   ReadDeviceFile 0x802 64
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace krt::platform {

// One enumeration position of the driver's class.
struct FakeUsbInterface {
    std::string path = "\\\\?\\usb#vid_2109&pid_7638#krt0#{76228c66-9584-42d3-9632-ebad0a230d13}";
    bool enumFails = false;    // this position fails with an error other than "no more items"
    bool detailFails = false;  // its detail record cannot be fetched
};

// The handles a fake has handed out and not seen closed, by identity, so that closing one
// handle twice cannot hide another that was never closed.
struct FakeHandleLedger {
    std::set<OsHandle> open;
    // CloseHandle calls of a handle that was not open: closed before, or never handed out.
    int strayCloses = 0;

    void Opened(OsHandle handle) { open.insert(handle); }
    // False (and one more stray close) when the handle was not open.
    bool Closed(OsHandle handle) {
        if (open.erase(handle) != 0) return true;
        ++strayCloses;
        return false;
    }
};

class FakeUsbDriver : public virtual Platform {
public:
    // The platform fake's call log, clock and ledger of open handles, shared with it.
    FakeUsbDriver(std::vector<std::string> &calls, std::uint32_t &now, FakeHandleLedger &handles)
        : log_(calls), now_(now), handles_(handles) {}

    // ---- scripting ----
    bool interfaceSetFails = false;
    // Sets that may still be had before every further one fails (-1: no limit).
    int interfaceSetsLeft = -1;
    // Positions 0, 1, ...; past the last the enumeration reports no more items.
    std::vector<FakeUsbInterface> interfaces;
    // Paths (device or pipe) whose open fails.
    std::vector<std::string> unopenable;
    // The next this many control requests fail (-1: every one), and whether the event is then
    // signalled before the wait ends (the request completed late).
    int controlFailures = 0;
    bool signalAfterFailure = false;
    // The next this many write attempts fail (-1: every one); each attempt costs attemptMs.
    int writeFailures = 0;
    // The next this many read attempts fail (-1: every one).
    int readFailures = 0;
    // A successful read or write reports at most this many bytes (0: no limit).
    std::uint32_t shortTransfer = 0;
    // A successful read or write reports this many bytes more than it moved (a driver that
    // miscounts; the link must not believe it).
    std::uint32_t overReport = 0;
    std::uint32_t attemptMs = 1;
    // What PIPE00 delivers: each read takes the front transfer, up to the count asked for;
    // the rest of that transfer is the next read's. A read finding nothing fails.
    std::deque<std::vector<std::uint8_t>> pipeIn;
    // Called before a read of PIPE00 takes from pipeIn (the wiring to a module queues there).
    std::function<void(FakeUsbDriver &, std::uint32_t count)> beforePipeRead;
    // Called with the bytes of every successful write to PIPE01, and every control request.
    std::function<void(FakeUsbDriver &, const std::uint8_t *data, std::uint32_t count)> onPipeWrite;
    std::function<void(FakeUsbDriver &, const std::array<std::uint8_t, 74> &request)>
        onControlRequest;

    // ---- record ----
    std::vector<std::array<std::uint8_t, 74>> controlRequests;
    std::vector<std::vector<std::uint8_t>> pipeOutWrites;  // bytes each write took

    // The handle opened for a path, or kInvalidHandle when it was not opened (most recent).
    OsHandle HandleOf(const std::string &path) const;
    // The platform fake's spelling of a handle in its log ("0x801").
    static std::string Name(OsHandle handle);
    // A handle value for an event, to put in the process-wide USB event.
    OsHandle NewEvent();

    // Closes one of this driver's files or events; false when the handle is not one of them.
    // Events are not among the platform fake's open handles.
    bool CloseDriverFile(OsHandle handle);
    bool CloseEvent(OsHandle handle);

    OsHandle GetDeviceInterfaceSet(const Guid &interfaceClass) override;
    EnumResult EnumDeviceInterface(OsHandle set, const Guid &interfaceClass, std::uint32_t position,
                                   DeviceInterface *found) override;
    int GetDeviceInterfacePath(OsHandle set, const DeviceInterface &iface, char *path,
                               std::size_t capacity) override;
    bool DestroyDeviceInterfaceSet(OsHandle set) override;
    OsHandle OpenDeviceFile(const char *path) override;
    bool ReadDeviceFile(OsHandle file, std::uint8_t *data, std::uint32_t count,
                        std::uint32_t *done) override;
    bool WriteDeviceFile(OsHandle file, const std::uint8_t *data, std::uint32_t count,
                         std::uint32_t *done) override;
    bool DeviceIoControl(OsHandle device, std::uint32_t code, const std::uint8_t *input,
                         std::uint32_t inputSize, std::uint32_t outputSize,
                         OsHandle event) override;
    OsHandle CreateManualResetEvent() override;
    bool ResetEvent(OsHandle event) override;
    WaitResult WaitForEvent(OsHandle event, std::uint32_t ms) override;

private:
    static bool Take(int &failures);
    bool IsPipe(OsHandle handle, const char *name) const;

    std::vector<std::string> &log_;
    std::uint32_t &now_;
    FakeHandleLedger &handles_;
    std::map<OsHandle, std::string> files_;   // open driver files by handle
    std::map<std::string, OsHandle> opened_;  // the last handle opened per path
    std::uintptr_t nextFile_ = 0x800;
    std::uintptr_t nextSet_ = 0x700;
    std::uintptr_t nextEvent_ = 0x900;
    std::map<OsHandle, bool> events_;  // signalled or not
};

}  // namespace krt::platform
