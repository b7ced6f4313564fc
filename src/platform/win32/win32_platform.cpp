// SPDX-License-Identifier: MIT
// The platform layer on Windows: each member is the Win32 call it is named after, made
// through the table of win32_api.h.
#include <cstring>
#include <string>

#include "platform/com_port_names.h"
#include "platform/platform.h"
#include "platform/win32/win32_api.h"
#include "platform/win32/win32_storage.h"
#include "platform/win32/win32_usb.h"

namespace krt::platform {

using win32::Calls;

static_assert(kPurgeTxAbort == PURGE_TXABORT && kPurgeRxAbort == PURGE_RXABORT &&
              kPurgeTxClear == PURGE_TXCLEAR && kPurgeRxClear == PURGE_RXCLEAR);
static_assert(sizeof(OsHandle) == sizeof(HANDLE));

namespace {

// A Win32 call's BOOL result as success, with GetLastError() noted as the thread's last OS
// error when it failed.
bool Noted(BOOL ok) {
    if (ok == FALSE) NoteOsError();
    return ok != FALSE;
}

// A port with a path set by KRTSetComPortName is opened by that path, any other name as
// given.
const char *ResolvePortName(const char *name) {
    const std::string *mapped = MappedComPortPath(name);
    return mapped != nullptr ? mapped->c_str() : name;
}

// A transfer on a port failed. A port set to abort on line errors fails every transfer
// until its errors are cleared: that is no fault of the line, so the errors are cleared and
// the transfer counts as one that moved nothing (true). Any other failure (the adapter was
// unplugged, the driver gave up) means the line is gone (false), which ends the exchange at
// once instead of making the caller retry in a loop that never waits.
bool TransferFailed(HANDLE port) {
    const DWORD error = GetLastError();
    if (error == ERROR_OPERATION_ABORTED) {
        DWORD errors = 0;
        COMSTAT status{};
        if (Calls().ClearCommError(port, &errors, &status) != FALSE) return true;
    }
    SetLastOsError(static_cast<int>(error));
    return false;
}

class Win32Platform final : public Platform {
public:
    OsHandle SerialOpen(const char *name) override {
        if (name == nullptr) return kInvalidHandle;
        const HANDLE port = Calls().CreateFileA(ResolvePortName(name), GENERIC_READ | GENERIC_WRITE,
                                                0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (port == INVALID_HANDLE_VALUE) {
            NoteOsError();
            return kInvalidHandle;
        }
        return port;
    }

    bool SerialPurge(OsHandle port, std::uint32_t flags) override {
        // Only the input side: a transmit purge discards what an earlier WriteFile handed to
        // the driver and the line has not carried yet (wine drops it from the terminal's
        // buffer), which would cut the tail off a data packet sent just before.
        const DWORD input = flags & (PURGE_RXABORT | PURGE_RXCLEAR);
        if (input == 0) return true;
        return Noted(Calls().PurgeComm(port, input));
    }

    bool SerialGetState(OsHandle port, SerialState *state) override {
        if (state == nullptr) return false;
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!Noted(Calls().GetCommState(port, &dcb))) return false;
        state->baudRate = dcb.BaudRate;
        state->byteSize = dcb.ByteSize;
        state->parity = dcb.Parity;
        state->stopBits = dcb.StopBits;
        return true;
    }

    // The four fields go into the state the port reports now; everything else of it stays.
    bool SerialSetState(OsHandle port, const SerialState &state) override {
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!Noted(Calls().GetCommState(port, &dcb))) return false;
        dcb.BaudRate = state.baudRate;
        dcb.ByteSize = state.byteSize;
        dcb.Parity = state.parity;
        dcb.StopBits = state.stopBits;
        return Noted(Calls().SetCommState(port, &dcb));
    }

    bool SerialGetTimeouts(OsHandle port, SerialTimeouts *timeouts) override {
        if (timeouts == nullptr) return false;
        COMMTIMEOUTS t{};
        if (!Noted(Calls().GetCommTimeouts(port, &t))) return false;
        timeouts->readInterval = t.ReadIntervalTimeout;
        timeouts->readTotalMultiplier = t.ReadTotalTimeoutMultiplier;
        timeouts->readTotalConstant = t.ReadTotalTimeoutConstant;
        timeouts->writeTotalMultiplier = t.WriteTotalTimeoutMultiplier;
        timeouts->writeTotalConstant = t.WriteTotalTimeoutConstant;
        return true;
    }

    bool SerialSetTimeouts(OsHandle port, const SerialTimeouts &timeouts) override {
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = timeouts.readInterval;
        t.ReadTotalTimeoutMultiplier = timeouts.readTotalMultiplier;
        t.ReadTotalTimeoutConstant = timeouts.readTotalConstant;
        t.WriteTotalTimeoutMultiplier = timeouts.writeTotalMultiplier;
        t.WriteTotalTimeoutConstant = timeouts.writeTotalConstant;
        return Noted(Calls().SetCommTimeouts(port, &t));
    }

    bool SerialClearErrors(OsHandle port) override {
        DWORD errors = 0;
        COMSTAT status{};
        return Noted(Calls().ClearCommError(port, &errors, &status));
    }

    bool SerialReadByte(OsHandle port, std::uint8_t *byte, std::uint32_t *count) override {
        if (count != nullptr) *count = 0;
        if (byte == nullptr || count == nullptr) return false;
        DWORD read = 0;
        if (Calls().ReadFile(port, byte, 1, &read, nullptr) != FALSE) {
            *count = read;
            return true;
        }
        return TransferFailed(port);
    }

    bool SerialWriteByte(OsHandle port, std::uint8_t byte, std::uint32_t *count) override {
        if (count != nullptr) *count = 0;
        if (count == nullptr) return false;
        DWORD written = 0;
        if (Calls().WriteFile(port, &byte, 1, &written, nullptr) != FALSE) {
            *count = written;
            return true;
        }
        return TransferFailed(port);
    }

    bool CloseHandle(OsHandle handle) override { return Noted(Calls().CloseHandle(handle)); }

    std::uint32_t TickCount() override { return Calls().GetTickCount(); }

    void Sleep(std::uint32_t ms) override { Calls().Sleep(ms); }

    std::uint16_t SystemLanguage() override { return Calls().GetSystemDefaultLangID(); }

    // ---- storage (win32_storage.cpp) ----
    std::uint32_t StorageDriveType(const char *rootName) override {
        return win32::DriveType(rootName);
    }
    // Volumes and disks open as the driver's files do: read and write, shared, no flags.
    OsHandle StorageOpen(const char *name) override { return win32::OpenDeviceFile(name); }
    bool ScsiPassThroughDirect(OsHandle device, ScsiRequest &request) override {
        return win32::PassThroughDirect(device, request);
    }

    // ---- device interfaces and the USB link's driver (win32_usb.cpp) ----
    OsHandle GetDeviceInterfaceSet(const Guid &interfaceClass) override {
        return win32::GetDeviceInterfaceSet(interfaceClass);
    }
    EnumResult EnumDeviceInterface(OsHandle set, const Guid &interfaceClass, std::uint32_t position,
                                   DeviceInterface *found) override {
        return win32::EnumDeviceInterface(set, interfaceClass, position, found);
    }
    int GetDeviceInterfacePath(OsHandle set, const DeviceInterface &iface, char *path,
                               std::size_t capacity) override {
        return win32::GetDeviceInterfacePath(set, iface, path, capacity);
    }
    bool DestroyDeviceInterfaceSet(OsHandle set) override {
        return win32::DestroyDeviceInterfaceSet(set);
    }
    OsHandle OpenDeviceFile(const char *path) override { return win32::OpenDeviceFile(path); }
    bool ReadDeviceFile(OsHandle file, std::uint8_t *data, std::uint32_t count,
                        std::uint32_t *done) override {
        return win32::ReadDeviceFile(file, data, count, done);
    }
    bool WriteDeviceFile(OsHandle file, const std::uint8_t *data, std::uint32_t count,
                         std::uint32_t *done) override {
        return win32::WriteDeviceFile(file, data, count, done);
    }
    bool DeviceIoControl(OsHandle device, std::uint32_t code, const std::uint8_t *input,
                         std::uint32_t inputSize, std::uint32_t outputSize,
                         OsHandle event) override {
        return win32::DeviceIoControl(device, code, input, inputSize, outputSize, event);
    }
    OsHandle CreateManualResetEvent() override { return win32::CreateManualResetEvent(); }
    bool ResetEvent(OsHandle event) override { return win32::ResetEvent(event); }
    WaitResult WaitForEvent(OsHandle event, std::uint32_t ms) override {
        return win32::WaitForEvent(event, ms);
    }
};

}  // namespace

void NoteOsError() {
    SetLastOsError(static_cast<int>(GetLastError()));
}

Platform &Native() {
    static Win32Platform platform;
    return platform;
}

}  // namespace krt::platform
