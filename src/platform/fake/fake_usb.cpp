// SPDX-License-Identifier: MIT
#include "platform/fake/fake_usb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace krt::platform {
namespace {

// Plays the USB driver from scripted state: a caller enumerates interfaces, fetches a path, opens
// the device and pipe files, sends control requests and moves bytes over the pipes. Each
// overridden call writes its log line before its result is decided. An open file's handle maps
// back to its path, which is how transfers and control requests tell the two pipes from the
// device. Pipe attempts and unsignalled waits advance the clock shared with the platform fake, so
// callers' time limits run out without real waiting.
std::string GuidText(const Guid &g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.data1), g.data2, g.data3, g.data4[0], g.data4[1],
                  g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return text;
}

// Handles are counter values, not addresses, and must not be dereferenced. Sets, files and events
// count from 0x700, 0x800 and 0x900, so a log line shows which kind a handle is.
OsHandle MakeHandle(std::uintptr_t &next) {
    return reinterpret_cast<OsHandle>(next++);
}

// The position an enumerated interface stands at, kept in its opaque record.
std::uint32_t PositionOf(const DeviceInterface &iface) {
    std::uint32_t position = 0;
    std::memcpy(&position, iface.opaque, sizeof position);
    return position;
}

}  // namespace

std::string FakeUsbDriver::Name(OsHandle handle) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%02x",
                  static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle)));
    return text;
}

// Uses up one scripted failure, changing the public field itself: 2 gives true, true, then false,
// while a negative count stays as it is and fails every time.
bool FakeUsbDriver::Take(int &failures) {
    if (failures == 0) return false;
    if (failures > 0) --failures;
    return true;
}

// A failed open is stored as kInvalidHandle, so it reads the same as a path never opened. Closing
// a file does not remove its entry here.
OsHandle FakeUsbDriver::HandleOf(const std::string &path) const {
    const auto it = opened_.find(path);
    return it != opened_.end() ? it->second : kInvalidHandle;
}

bool FakeUsbDriver::IsPipe(OsHandle handle, const char *name) const {
    const auto it = files_.find(handle);
    if (it == files_.end()) return false;
    const std::string &path = it->second;
    const std::size_t n = std::strlen(name);
    // The name must be the whole last path component: "\PIPE00" matches, "\XPIPE00" does not. The
    // size check comes first so that the index of the backslash stays in range.
    return path.size() > n && path.compare(path.size() - n, n, name) == 0 &&
           path[path.size() - n - 1] == '\\';
}

// Starts unsignalled and writes no log line, so a test can prepare an event without disturbing the
// expected call order.
OsHandle FakeUsbDriver::NewEvent() {
    const OsHandle event = MakeHandle(nextEvent_);
    events_[event] = false;
    return event;
}

// After this the handle is neither pipe nor device, so transfers and control requests on it fail.
// The shared ledger is left to the caller.
bool FakeUsbDriver::CloseDriverFile(OsHandle handle) {
    return files_.erase(handle) != 0;
}

bool FakeUsbDriver::CloseEvent(OsHandle handle) {
    return events_.erase(handle) != 0;
}

OsHandle FakeUsbDriver::GetDeviceInterfaceSet(const Guid &interfaceClass) {
    log_.push_back("GetDeviceInterfaceSet " + GuidText(interfaceClass));
    // With interfaceSetsLeft = 2, two calls succeed and later ones fail at 0; -1 never reaches 0,
    // because only positive counts are lowered.
    if (interfaceSetFails || interfaceSetsLeft == 0) return kInvalidHandle;
    if (interfaceSetsLeft > 0) --interfaceSetsLeft;
    return MakeHandle(nextSet_);
}

// The set handle is logged but not checked, and the class is ignored: every set lists the same
// `interfaces`.
EnumResult FakeUsbDriver::EnumDeviceInterface(OsHandle set, const Guid &, std::uint32_t position,
                                              DeviceInterface *found) {
    log_.push_back("EnumDeviceInterface " + Name(set) + " " + std::to_string(position));
    if (position >= interfaces.size()) {
        SetLastOsError(259);  // ERROR_NO_MORE_ITEMS
        return EnumResult::NoMoreItems;
    }
    if (interfaces[position].enumFails) {
        SetLastOsError(13);  // ERROR_INVALID_DATA
        return EnumResult::Failed;
    }
    if (found != nullptr) {
        std::memset(found->opaque, 0, sizeof found->opaque);
        std::memcpy(found->opaque, &position, sizeof position);
    }
    return EnumResult::Ok;
}

int FakeUsbDriver::GetDeviceInterfacePath(OsHandle set, const DeviceInterface &iface, char *path,
                                          std::size_t capacity) {
    const std::uint32_t position = PositionOf(iface);
    log_.push_back("GetDeviceInterfacePath " + Name(set) + " " + std::to_string(position) + " " +
                   std::to_string(capacity));
    if (position >= interfaces.size() || interfaces[position].detailFails) return -1;
    const std::string &p = interfaces[position].path;
    // A buffer without room for the terminator is left untouched; the caller notices by comparing
    // the returned length with its capacity.
    if (path != nullptr && p.size() < capacity) std::memcpy(path, p.c_str(), p.size() + 1);
    return static_cast<int>(p.size());
}

// Sets made by this driver are not entered in the ledger, so there is nothing to take out.
bool FakeUsbDriver::DestroyDeviceInterfaceSet(OsHandle set) {
    log_.push_back("DestroyDeviceInterfaceSet " + Name(set));
    return true;
}

OsHandle FakeUsbDriver::OpenDeviceFile(const char *path) {
    const std::string p = path != nullptr ? path : "(null)";
    log_.push_back("OpenDeviceFile " + p);
    if (std::find(unopenable.begin(), unopenable.end(), p) != unopenable.end()) {
        // Replaces any earlier handle of this path, so HandleOf reflects the latest attempt.
        opened_[p] = kInvalidHandle;
        SetLastOsError(2);  // ERROR_FILE_NOT_FOUND
        return kInvalidHandle;
    }
    const OsHandle file = MakeHandle(nextFile_);
    files_[file] = p;
    opened_[p] = file;
    handles_.Opened(file);
    return file;
}

bool FakeUsbDriver::ReadDeviceFile(OsHandle file, std::uint8_t *data, std::uint32_t count,
                                   std::uint32_t *done) {
    log_.push_back("ReadDeviceFile " + Name(file) + " " + std::to_string(count));
    *done = 0;
    // Time passes before the outcome is known, so a caller that retries failed reads still reaches
    // its time limit.
    now_ += attemptMs;
    // The handle is tested first, so a read on a wrong file does not use up a scripted failure.
    if (!IsPipe(file, "PIPE00") || Take(readFailures)) {
        SetLastOsError(121);  // ERROR_SEM_TIMEOUT
        return false;
    }
    // The hook runs only when nothing is queued; the queue is then tested again, because the hook
    // may have filled it.
    if (pipeIn.empty() && beforePipeRead) beforePipeRead(*this, count);
    if (pipeIn.empty()) {
        SetLastOsError(121);
        return false;
    }
    std::vector<std::uint8_t> &front = pipeIn.front();
    std::uint32_t n = std::min<std::uint32_t>(count, static_cast<std::uint32_t>(front.size()));
    // With 10 bytes in front, a count of 64 and shortTransfer = 4, three reads give 4, 4 and 2
    // bytes. Bytes of the next transfer are never joined on.
    if (shortTransfer != 0) n = std::min(n, shortTransfer);
    if (n > 0) std::memcpy(data, front.data(), n);
    front.erase(front.begin(), front.begin() + n);
    // A transfer queued empty is removed here as well, after one successful read of no bytes.
    if (front.empty()) pipeIn.pop_front();
    *done = n + overReport;
    return true;
}

bool FakeUsbDriver::WriteDeviceFile(OsHandle file, const std::uint8_t *data, std::uint32_t count,
                                    std::uint32_t *done) {
    log_.push_back("WriteDeviceFile " + Name(file) + " " + std::to_string(count));
    *done = 0;
    now_ += attemptMs;
    if (!IsPipe(file, "PIPE01") || Take(writeFailures)) {
        SetLastOsError(31);  // ERROR_GEN_FAILURE
        return false;
    }
    const std::uint32_t n = shortTransfer != 0 ? std::min(count, shortTransfer) : count;
    // Only the bytes taken are recorded and passed to the hook: a write of 12 with shortTransfer =
    // 5 leaves 5 in both places, even if overReport raises the reported count.
    pipeOutWrites.emplace_back(data, data + n);
    *done = n + overReport;
    // Runs after the write is recorded, so the hook can queue an answer in pipeIn for the next
    // read.
    if (onPipeWrite) onPipeWrite(*this, data, n);
    return true;
}

bool FakeUsbDriver::DeviceIoControl(OsHandle device, std::uint32_t code, const std::uint8_t *input,
                                    std::uint32_t inputSize, std::uint32_t outputSize,
                                    OsHandle event) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%06x", code);
    log_.push_back("DeviceIoControl " + Name(device) + " " + text + " " +
                   std::to_string(inputSize) + " " + std::to_string(outputSize) + " " +
                   Name(event));
    // Always 74 bytes: shorter input is followed by zeros, longer input is cut. It is recorded
    // before the failure checks, so failed requests are kept too.
    std::array<std::uint8_t, 74> request{};
    std::memcpy(request.data(), input, std::min<std::size_t>(inputSize, request.size()));
    controlRequests.push_back(request);
    const auto it = files_.find(device);
    const bool isDevice =
        it != files_.end() && !IsPipe(device, "PIPE00") && !IsPipe(device, "PIPE01");
    // Any open file other than the two pipes counts as the device. A wrong handle does not use up
    // a scripted failure.
    if (!isDevice || Take(controlFailures)) {
        SetLastOsError(31);
        const auto e = events_.find(event);
        // The call still returns false, but a later WaitForEvent on this event finds it signalled.
        // An unknown event gets neither the signal nor the late delivery to the hook.
        if (signalAfterFailure && e != events_.end()) {
            // The request completes after all: the driver has it.
            e->second = true;
            if (isDevice && onControlRequest) onControlRequest(*this, request);
        }
        return false;
    }
    // Success leaves the event as it was, so waiting on an unsignalled one after a successful
    // request times out.
    if (onControlRequest) onControlRequest(*this, request);
    return true;
}

OsHandle FakeUsbDriver::CreateManualResetEvent() {
    log_.push_back("CreateManualResetEvent");
    return NewEvent();
}

bool FakeUsbDriver::ResetEvent(OsHandle event) {
    log_.push_back("ResetEvent " + Name(event));
    const auto e = events_.find(event);
    if (e == events_.end()) return false;
    e->second = false;
    return true;
}

WaitResult FakeUsbDriver::WaitForEvent(OsHandle event, std::uint32_t ms) {
    log_.push_back("WaitForEvent " + Name(event) + " " + std::to_string(ms));
    const auto e = events_.find(event);
    if (e == events_.end()) return WaitResult::Failed;
    // The event stays signalled until ResetEvent clears it, and no time passes. An event that is
    // unknown or closed fails above, also at no cost in time.
    if (e->second) return WaitResult::Signalled;
    // Nothing can signal the event during the wait, so the whole time-out is charged at once.
    now_ += ms;
    return WaitResult::TimedOut;
}

}  // namespace krt::platform
