/* SPDX-License-Identifier: MIT */
// The record behind every module handle, its accessors and its close; the state of the call
// in progress on it (cancel, progress, trace).
#pragma once

#include <atomic>
#include <cstdint>

#include "krt.h"
#include "platform/cancel_event.h"
#include "platform/platform.h"

namespace krt::link {
struct Operations;
}

// Declared opaque in krt.h. The serial and mass-storage links use only hDevice.
struct DeviceHandle {
    std::int32_t type = -1;  // a DeviceType
    // The operations of the link the handle runs on, chosen by the type when the record is
    // made; null for a type that names no link.
    const krt::link::Operations *link = nullptr;
    std::int32_t packetSize = 0;  // payload bytes of one data packet the host sends: 32..256
    krt::platform::OsHandle hDevice = krt::platform::kInvalidHandle;
    krt::platform::OsHandle hPipeOut = krt::platform::kInvalidHandle;  // USB: "PIPE01"
    krt::platform::OsHandle hPipeIn = krt::platform::kInvalidHandle;   // USB: "PIPE00"
    // Added modulo 256 to every instruction code this handle sends: 0, or 0x30 for a module
    // that answered only the open's second attempt. Each handle keeps the set its own open
    // settled on, so opening another module (or failing to) never shifts this one's codes.
    std::uint8_t codeOffset = 0;

    // Observation, set by the caller between its calls on this handle (or from the thread
    // that makes them): the progress hook that replaces the process-wide one, and the trace.
    KRTHandleProgressCallback progress = nullptr;
    void *progressContext = nullptr;
    KRTTraceCallback trace = nullptr;
    void *traceContext = nullptr;

    // ---- the call in progress and its cancel (read by KRTCancel, maybe in a signal handler,
    // hence atomics that are lock-free on every target) ----
    // The record is an open handle (set by NewDeviceHandle, cleared by the close).
    std::atomic<bool> live{false};
    // Calls in progress on the handle (entry points nest: the outermost numbers the call).
    std::atomic<int> calls{0};
    // KRTCancel calls that have seen the record live and may still raise its signal: the
    // close waits for them before it closes the signal.
    std::atomic<int> raising{0};
    // KRTCancel's request to the call in progress, and the signal that wakes its waits.
    krt::platform::CancelEvent cancel;
    // Only the calling thread: a wait of the current call ended because of a cancel.
    bool cancelled = false;

    // ---- whether the line is in step with the module (only the calling thread) ----
    // A call ended (cancelled, timed out, met a frame it did not expect, or a data phase that
    // failed) while the module may still send what it began: a reply that comes late, or the
    // rest of an upload. The next command first brings the line back in step (in_step.h).
    bool outOfStep = false;
    // Of the short probes that bring the line in step, those whose answers the module may
    // still send (the answer of a probe could not be told from them): one bit per probe.
    std::uint8_t owedProbes = 0;
    // A frame was cut short on the line at this tick (a cancel during its write): the module
    // holds a piece of it until its own gap between bytes has passed.
    bool frameCut = false;
    std::uint32_t frameCutAt = 0;
    // Set by the serial receive when it ended because the line is gone, or on a whole frame
    // that failed its checksum (nothing more of it is to come).
    bool lineGone = false;
    bool frameRefused = false;
};

namespace krt::protocol {

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Null and (DeviceHandle *)-1 stand for no module.
inline bool IsNoModule(const DeviceHandle *handle) {
    return handle == nullptr || reinterpret_cast<std::uintptr_t>(handle) == ~std::uintptr_t{0};
}

// A new record with every OS handle not open and code offset 0, pointing to the operations
// of the link that serves `type` (none for a type that names no link), registered as live; null
// when memory or the system's objects run out. Records come from a pool that is given back to
// the system only by ReleaseUnusedHandles (an unload of the DLL), and a freed record is handed out
// again only after kQuarantine others were freed after it: a stale copy of a closed handle keeps
// pointing at a record that is not live, instead of at the next module opened.
DeviceHandle *NewDeviceHandle(int type, int packetSize);
inline constexpr int kQuarantine = 4096;

// True for a record that NewDeviceHandle made and CloseDevice has not freed. Any other
// pointer (a closed handle, a stray value) is never dereferenced beyond the pool's own
// records: it is treated like a record of unknown type. Lock-free: reads only atomics, so a
// signal handler may call it.
bool IsLive(const DeviceHandle *handle) noexcept;
// Gives the pool back to the system when no record is live, as an unload of the DLL by
// FreeLibrary does; the next open makes a new one. Nothing may use the library meanwhile: a
// stale copy of a handle of before may then name a record of the new pool.
void ReleaseUnusedHandles();

// The record's type / packetSize, or -1 for no module or a pointer that is not live.
int GetDeviceType(const DeviceHandle *handle);
// The operations of the record's link, or null for no module, a pointer that is not live or
// a record whose type names no link.
const link::Operations *GetLink(const DeviceHandle *handle);
int GetPacketSize(const DeviceHandle *handle);
// Stores packetSize and returns 0, or -1 for no module or a pointer that is not live.
int SetHandlePacketSize(DeviceHandle *handle, int packetSize);

// The record's instruction-code offset, 0 for no module or a pointer that is not live.
std::uint8_t GetCodeOffset(const DeviceHandle *handle);
// Stores the offset and returns 0, or -1 for no module or a pointer that is not live.
int SetCodeOffset(DeviceHandle *handle, std::uint8_t offset);

// 1 for no module; 0 after closing the open OS handles through the record's link (USB: pipes
// before the device file) and freeing the record; -1 for a record without a link (its type
// names none) or a pointer that is not live,
// left alone. Of two closes of one handle at the same time exactly one closes it.
int CloseDevice(DeviceHandle *handle);

// ---- the call in progress ----

// Marks a call in progress on `handle` for its lifetime (nothing for a handle that is not
// live). The outermost scope numbers the call: a cancel is honoured only by the call in
// progress when it was raised, never by a later one. Finish turns the call's result into
// KRT_ERR_CANCELLED when a wait of it ended because of a cancel, or when it failed (a negative
// result) while a cancel for it stood: the cancel wins whenever it came before the call
// returned. A module's own code (0 included) stands: the module did the work.
class CallScope {
public:
    explicit CallScope(DeviceHandle *handle) noexcept;
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
    int Finish(int result) const noexcept;

private:
    DeviceHandle *handle_;
};

// KRTCancel: 0 for a live handle (its call in progress, if any, is asked to end and its waits
// are woken), -1 for any other pointer. Async-signal-safe.
int Cancel(DeviceHandle *handle) noexcept;

// Whether a cancel asks the call in progress on this (live) handle to end; cheap enough for
// every turn of a wait loop.
inline bool CancelPending(const DeviceHandle *handle) noexcept {
    return handle->cancel.Requested();
}

// For a wait that ends now because of a pending cancel: true (and the call's result becomes
// KRT_ERR_CANCELLED) when one is pending, else false. `handle` is live (a link's own).
inline bool StopForCancel(DeviceHandle *handle) noexcept {
    if (IsNoModule(handle) || !CancelPending(handle)) return false;
    handle->cancelled = true;
    return true;
}

// The handle's cancel signal for the platform's waits (null for no module).
inline const platform::CancelEvent *CancelSignal(const DeviceHandle *handle) noexcept {
    return IsNoModule(handle) ? nullptr : &handle->cancel;
}

// A pause of the call in progress: false when a cancel ended it (any pointer; one that is not
// live just sleeps).
bool PauseUnlessCancelled(DeviceHandle *handle, std::uint32_t ms);

// Hands a whole frame or raw data block to the handle's trace, if one is set: a load and a
// branch when none is.
void TraceSlow(DeviceHandle *handle, int direction, const std::uint8_t *bytes, int length);
inline void Trace(DeviceHandle *handle, int direction, const std::uint8_t *bytes, int length) {
    if (handle->trace != nullptr) TraceSlow(handle, direction, bytes, length);
}

}  // namespace krt::protocol
