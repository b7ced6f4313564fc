// SPDX-License-Identifier: MIT
// The platform layer on Windows: each member is the Win32 call it is named after, made
// through the table of win32_api.h.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "platform/com_port_names.h"
#include "platform/line_pacer.h"
#include "platform/net/network_line.h"
#include "platform/platform.h"
#include "platform/sync.h"
#include "platform/win32/win32_api.h"
#include "platform/win32/win32_net.h"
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

// Bytes a read may take from the port at once and keep for the reads after it.
constexpr DWORD kReadAheadBytes = 4096;
// Line time the writer may keep queued: more than one tick of the system's timer, so that a
// pacing sleep that overshoots by a tick never leaves the line idle.
constexpr std::uint64_t kMinimumLeadUs = 20000;

// What the layer keeps for an open serial port beside its HANDLE.
struct PortState {
    // What a read took beyond the byte asked for: ahead[next, end) is still to be handed out.
    // A frame then costs one ReadFile per burst of bytes that ClearCommError reports queued,
    // instead of one per byte, and no wait changes: each byte is still served by one read.
    std::uint8_t ahead[kReadAheadBytes];
    DWORD next = 0;
    DWORD end = 0;
    const CancelEvent *cancel = nullptr;  // the handle's cancel signal, or none
    LinePacer pacer;
    // A network port, kept under its socket's event; null for a COM port.
    std::unique_ptr<net::NetworkLine> net;
    // What the ClearCommError just before a read reported queued, so that the read need not
    // ask again (inQueueKnown: the report is that fresh).
    DWORD inQueue = 0;
    bool inQueueKnown = false;
};

// The open ports, by HANDLE. Different handles may be used from different threads, so the
// table itself is guarded; one port's state is used only by the call on that port.
class PortTable {
public:
    PortState *Add(HANDLE port, std::unique_ptr<net::NetworkLine> net = nullptr) {
        auto state = std::unique_ptr<PortState>(new (std::nothrow) PortState);
        if (state == nullptr) return nullptr;
        state->net = std::move(net);
        const Lock lock(mutex_);
        try {
            PortState *raw = state.get();
            ports_[port] = std::move(state);
            return raw;
        } catch (...) {
            return nullptr;
        }
    }
    PortState *Find(HANDLE port) {
        const Lock lock(mutex_);
        const auto found = ports_.find(port);
        return found == ports_.end() ? nullptr : found->second.get();
    }
    void Remove(HANDLE port) {
        const Lock lock(mutex_);
        ports_.erase(port);
    }
    bool Empty() {
        const Lock lock(mutex_);
        return ports_.empty();
    }

private:
    Mutex mutex_;
    std::unordered_map<HANDLE, std::unique_ptr<PortState>> ports_;
};

// Made at first use. Not destroyed at process exit, so that closes from static destructors
// find it; an unload by FreeLibrary gives it back when no port is open (ReleaseUnusedState).
std::atomic<PortTable *> g_ports{nullptr};

PortTable &Ports() {
    PortTable *table = g_ports.load(std::memory_order_acquire);
    if (table != nullptr) return *table;
    auto *made = new PortTable;
    if (g_ports.compare_exchange_strong(table, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *table;
}

HANDLE CancelHandle(const CancelEvent *cancel) {
    if (cancel == nullptr || cancel->Waitable() == CancelEvent::kNone) return nullptr;
    return reinterpret_cast<HANDLE>(cancel->Waitable());
}

// The network port behind `port`, or null for a COM port.
net::NetworkLine *NetworkPort(OsHandle port) {
    PortState *state = Ports().Find(port);
    return state != nullptr ? state->net.get() : nullptr;
}

// Bits of one character on the wire: start bit, data bits, parity bit, stop bits (one and a
// half counted as two).
std::uint32_t BitsPerCharacter(const SerialState &state) {
    return 1u + state.byteSize + (state.parity != 0 ? 1u : 0u) + (state.stopBits != 0 ? 2u : 1u);
}

std::uint64_t NowUs() {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER counter{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    if (frequency.QuadPart <= 0) return std::uint64_t{Calls().GetTickCount()} * 1000u;
    const auto f = static_cast<std::uint64_t>(frequency.QuadPart);
    const auto c = static_cast<std::uint64_t>(counter.QuadPart);
    return c / f * 1000000u + c % f * 1000000u / f;
}

// Waits for `event` (null: none, a plain sleep) up to ms, or for the cancel signal: 0 when
// the event came, 1 on a time-out, 2 when a cancel was raised, -1 when the wait failed. A
// signal left over from a withdrawn cancel is absorbed and the wait goes on for what is left.
int WaitUnlessCancelled(HANDLE event, const CancelEvent *cancel, DWORD ms) {
    const HANDLE signal = CancelHandle(cancel);
    const DWORD start = Calls().GetTickCount();
    for (;;) {
        if (cancel != nullptr && cancel->Requested()) return 2;
        const DWORD spent = Calls().GetTickCount() - start;
        const DWORD left = ms == INFINITE ? INFINITE : (spent >= ms ? 0 : ms - spent);
        HANDLE handles[2];
        DWORD count = 0;
        if (event != nullptr) handles[count++] = event;
        if (signal != nullptr) handles[count++] = signal;
        if (count == 0) {
            Calls().Sleep(left);
            return 1;
        }
        const DWORD r = Calls().WaitForMultipleObjects(count, handles, FALSE, left);
        if (r == WAIT_TIMEOUT) return 1;
        if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count) {
            if (handles[r - WAIT_OBJECT_0] == event) return 0;
            if (cancel->Absorb()) return 2;
            continue;
        }
        NoteOsError();
        return -1;
    }
}

// Sleeps ms, or less when `cancel` (null: none) is raised: false then.
bool SleepOrCancel(DWORD ms, const CancelEvent *cancel) {
    return WaitUnlessCancelled(nullptr, cancel, ms) != 2;
}

class Win32Platform final : public Platform {
public:
    OsHandle SerialOpen(const char *name) override {
        if (name == nullptr) return kInvalidHandle;
        if (net::IsNetworkName(ResolvePortName(name))) {
            void *key = nullptr;
            std::unique_ptr<net::NetworkLine> line =
                win32::OpenNetworkLine(ResolvePortName(name), &key);
            if (line == nullptr) return kInvalidHandle;
            if (Ports().Add(key, std::move(line)) == nullptr) {
                SetLastOsError(ERROR_NOT_ENOUGH_MEMORY);
                return kInvalidHandle;
            }
            return key;
        }
        const HANDLE port = Calls().CreateFileA(ResolvePortName(name), GENERIC_READ | GENERIC_WRITE,
                                                0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (port == INVALID_HANDLE_VALUE) {
            NoteOsError();
            return kInvalidHandle;
        }
        if (Ports().Add(port) == nullptr) {
            Calls().CloseHandle(port);
            SetLastOsError(ERROR_NOT_ENOUGH_MEMORY);
            return kInvalidHandle;
        }
        return port;
    }

    bool SerialPurge(OsHandle port, std::uint32_t flags) override {
        // Only the input side: a transmit purge discards what an earlier WriteFile handed to
        // the driver and the line has not carried yet (wine drops it from the terminal's
        // buffer), which would cut the tail off a data packet sent just before.
        if (net::NetworkLine *line = NetworkPort(port)) return line->Purge(flags);
        const DWORD input = flags & (PURGE_RXABORT | PURGE_RXCLEAR);
        if (input == 0) return true;
        if (PortState *state = Ports().Find(port)) {
            state->next = state->end = 0;
            state->inQueueKnown = false;
        }
        return Noted(Calls().PurgeComm(port, input));
    }

    bool SerialGetState(OsHandle port, SerialState *state) override {
        if (state == nullptr) return false;
        if (net::NetworkLine *line = NetworkPort(port)) return line->GetState(state);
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
        if (net::NetworkLine *line = NetworkPort(port)) return line->SetState(state);
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!Noted(Calls().GetCommState(port, &dcb))) return false;
        dcb.BaudRate = state.baudRate;
        dcb.ByteSize = state.byteSize;
        dcb.Parity = state.parity;
        dcb.StopBits = state.stopBits;
        if (!Noted(Calls().SetCommState(port, &dcb))) return false;
        if (PortState *ps = Ports().Find(port)) {
            ps->pacer.SetRate(state.baudRate, BitsPerCharacter(state));
            ps->pacer.SetMinimumLead(kMinimumLeadUs);
        }
        return true;
    }

    bool SerialGetTimeouts(OsHandle port, SerialTimeouts *timeouts) override {
        if (timeouts == nullptr) return false;
        if (net::NetworkLine *line = NetworkPort(port)) {
            line->GetTimeouts(timeouts);
            return true;
        }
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
        if (net::NetworkLine *line = NetworkPort(port)) {
            line->SetTimeouts(timeouts);
            return true;
        }
        COMMTIMEOUTS t{};
        t.ReadIntervalTimeout = timeouts.readInterval;
        t.ReadTotalTimeoutMultiplier = timeouts.readTotalMultiplier;
        t.ReadTotalTimeoutConstant = timeouts.readTotalConstant;
        t.WriteTotalTimeoutMultiplier = timeouts.writeTotalMultiplier;
        t.WriteTotalTimeoutConstant = timeouts.writeTotalConstant;
        return Noted(Calls().SetCommTimeouts(port, &t));
    }

    bool SerialClearErrors(OsHandle port) override {
        // Bytes read ahead are served without a read of the port, so no error state of the
        // port can stand in their way: nothing to clear until they are used up.
        PortState *state = Ports().Find(port);
        if (state != nullptr && state->net != nullptr) return state->net->ClearErrors();
        if (state != nullptr && state->next < state->end) return true;
        DWORD errors = 0;
        COMSTAT status{};
        if (!Noted(Calls().ClearCommError(port, &errors, &status))) return false;
        if (state != nullptr) {
            state->inQueue = status.cbInQue;
            state->inQueueKnown = true;
        }
        return true;
    }

    bool SerialReadByte(OsHandle port, std::uint8_t *byte, std::uint32_t *count) override {
        if (count != nullptr) *count = 0;
        if (byte == nullptr || count == nullptr) return false;
        PortState *state = Ports().Find(port);
        if (state != nullptr && state->net != nullptr) return state->net->ReadByte(byte, count);
        if (state != nullptr && state->next < state->end) {
            *byte = state->ahead[state->next++];
            *count = 1;
            return true;
        }
        // What the port holds already comes in one call; with nothing there, one byte under
        // the port's time-outs, as always.
        DWORD want = 1;
        if (state != nullptr) {
            DWORD queued = state->inQueue;
            if (!state->inQueueKnown) {
                DWORD errors = 0;
                COMSTAT status{};
                queued =
                    Calls().ClearCommError(port, &errors, &status) != FALSE ? status.cbInQue : 0;
            }
            state->inQueueKnown = false;
            if (queued > 1) want = std::min<DWORD>(queued, kReadAheadBytes);
        }
        std::uint8_t *into = state != nullptr ? state->ahead : byte;
        DWORD read = 0;
        if (Calls().ReadFile(port, into, want, &read, nullptr) == FALSE)
            return TransferFailed(port);
        if (read == 0) return true;
        read = std::min(read, want);
        if (state != nullptr) {
            // The peer answers only what it received: what was written has left the line.
            state->pacer.Forget();
            *byte = state->ahead[0];
            state->next = 1;
            state->end = read;
        }
        *count = 1;
        return true;
    }

    bool SerialWriteByte(OsHandle port, std::uint8_t byte, std::uint32_t *count) override {
        return SerialWrite(port, &byte, 1, count);
    }

    bool SerialWrite(OsHandle port, const std::uint8_t *data, std::uint32_t size,
                     std::uint32_t *count) override {
        if (count != nullptr) *count = 0;
        if (count == nullptr || (data == nullptr && size > 0)) return false;
        PortState *state = Ports().Find(port);
        if (state != nullptr && state->net != nullptr) return state->net->Write(data, size, count);
        if (state != nullptr) {
            // At the speed of the wire: at most this frame's worth of earlier bytes may still
            // be queued when it goes to the driver.
            DWORD errors = 0;
            COMSTAT status{};
            const std::uint32_t queued =
                Calls().ClearCommError(port, &errors, &status) != FALSE ? status.cbOutQue : 0;
            const std::uint64_t waitUs = state->pacer.WaitBefore(NowUs(), size, queued);
            if (waitUs > 0 &&
                !SleepOrCancel(static_cast<DWORD>((waitUs + 999) / 1000), state->cancel))
                return true;  // cancelled: nothing written
        }
        // WriteFile returns when the driver took the bytes or the write time-out passed; a
        // call that took part of them is followed by one for the rest, and only a call that
        // took nothing ends the frame short.
        while (*count < size) {
            if (state != nullptr && state->cancel != nullptr && state->cancel->Requested())
                return true;
            DWORD written = 0;
            if (Calls().WriteFile(port, data + *count, size - *count, &written, nullptr) == FALSE)
                return TransferFailed(port);
            written = std::min<DWORD>(written, size - *count);
            if (written == 0) return true;
            *count += written;
            if (state != nullptr) state->pacer.Wrote(NowUs(), written);
        }
        return true;
    }

    bool SerialPauseAfterSent(OsHandle port, std::uint32_t ms, const CancelEvent *cancel) override {
        std::uint64_t unsentUs = 0;
        if (PortState *state = Ports().Find(port)) {
            if (state->net != nullptr) {
                unsentUs = state->net->UnsentUs();
            } else {
                DWORD errors = 0;
                COMSTAT status{};
                const std::uint32_t queued =
                    Calls().ClearCommError(port, &errors, &status) != FALSE ? status.cbOutQue : 0;
                unsentUs = state->pacer.UnsentUs(NowUs(), queued);
            }
        }
        // The system's waits are in whole milliseconds and may end a little early or late:
        // rounded up, and waited again for what the clock says is left, so that the line stays
        // idle for the pause at least.
        const std::uint64_t until = NowUs() + unsentUs + std::uint64_t{ms} * 1000u;
        for (std::uint64_t now = NowUs(); now < until; now = NowUs()) {
            const std::uint64_t leftMs = (until - now + 999) / 1000;
            if (!SleepOrCancel(static_cast<DWORD>(std::min<std::uint64_t>(leftMs, 0xFFFFFFFEu)),
                               cancel))
                return false;
        }
        return true;
    }

    void SerialSetCancel(OsHandle port, const CancelEvent *cancel) override {
        if (PortState *state = Ports().Find(port)) {
            state->cancel = cancel;
            if (state->net != nullptr) state->net->SetCancel(cancel);
        }
    }

    bool SleepUnlessCancelled(std::uint32_t ms, const CancelEvent *cancel) override {
        return SleepOrCancel(ms, cancel);
    }

    WaitResult WaitForEventUnlessCancelled(OsHandle event, const CancelEvent *cancel,
                                           std::uint32_t ms) override {
        switch (WaitUnlessCancelled(event, cancel, ms)) {
            case 0:
                return WaitResult::Signalled;
            case 1:
            case 2:
                return WaitResult::TimedOut;
            default:
                return WaitResult::Failed;
        }
    }

    bool CloseHandle(OsHandle handle) override {
        // A network port's socket and event close with its line.
        if (NetworkPort(handle) != nullptr) {
            Ports().Remove(handle);
            return true;
        }
        Ports().Remove(handle);
        return Noted(Calls().CloseHandle(handle));
    }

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

void ReleaseUnusedState() {
    PortTable *table = g_ports.load(std::memory_order_acquire);
    // Ports the host left open keep their table.
    if (table != nullptr && table->Empty() &&
        g_ports.compare_exchange_strong(table, nullptr, std::memory_order_acq_rel))
        delete table;
}

}  // namespace krt::platform
