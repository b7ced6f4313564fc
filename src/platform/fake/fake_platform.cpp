// SPDX-License-Identifier: MIT
#include "platform/fake/fake_platform.h"

#include <cstdio>

namespace krt::platform {
namespace {

// At least two digits, zero-padded: 0x0c gives "0x0c", while 0x222014 keeps all six digits.
std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

}  // namespace

// The call is logged before the scripted failure is checked, so failed opens are counted too; only
// a successful one uses up a handle value and enters the ledger.
OsHandle FakePlatform::SerialOpen(const char *name) {
    calls.push_back(std::string("SerialOpen ") + (name != nullptr ? name : "(null)"));
    if (openFails) return kInvalidHandle;
    const auto port = reinterpret_cast<OsHandle>(nextHandle_++);
    handles.Opened(port);
    return port;
}

bool FakePlatform::SerialPurge(OsHandle, std::uint32_t flags) {
    calls.push_back("SerialPurge " + Hex(flags));
    // Either receive flag drops whatever is queued, so a reply a test put into `input` before the
    // purge is never read. Bytes in `output` stay.
    if ((flags & (kPurgeRxAbort | kPurgeRxClear)) != 0) input.clear();
    return true;
}

bool FakePlatform::SerialGetState(OsHandle, SerialState *state) {
    calls.push_back("SerialGetState");
    if (getStateFails) return false;
    *state = portState;
    return true;
}

bool FakePlatform::SerialSetState(OsHandle, const SerialState &state) {
    calls.push_back("SerialSetState " + std::to_string(state.baudRate) + " " +
                    std::to_string(state.byteSize) + " " + std::to_string(state.parity) + " " +
                    std::to_string(state.stopBits));
    if (setStateFails) return false;
    portState = state;
    return true;
}

bool FakePlatform::SerialGetTimeouts(OsHandle, SerialTimeouts *timeouts) {
    calls.push_back("SerialGetTimeouts");
    // The record is overwritten even on failure, so a caller that goes on to restore it shows up
    // as 57005 in the SerialSetTimeouts line.
    if (getTimeoutsFails) {
        *timeouts = SerialTimeouts{0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD, 0xDEAD};  // garbage
        return false;
    }
    *timeouts = portTimeouts;
    return true;
}

bool FakePlatform::SerialSetTimeouts(OsHandle, const SerialTimeouts &t) {
    calls.push_back(
        "SerialSetTimeouts " + std::to_string(t.readInterval) + " " +
        std::to_string(t.readTotalMultiplier) + " " + std::to_string(t.readTotalConstant) + " " +
        std::to_string(t.writeTotalMultiplier) + " " + std::to_string(t.writeTotalConstant));
    portTimeouts = t;
    return true;
}

bool FakePlatform::SerialClearErrors(OsHandle) {
    calls.push_back("SerialClearErrors");
    return !clearErrorsFails;
}

bool FakePlatform::SerialReadByte(OsHandle, std::uint8_t *byte, std::uint32_t *count) {
    *count = 0;
    // Runs before `input` is looked at, so a byte queued by the hook is delivered by this same
    // read.
    if (onReadByte) onReadByte(*this);
    if (readsBeforeDeadLine == 0) {
        calls.push_back("SerialReadByte failed");
        return false;
    }
    // A time-out is a successful read with a count of 0. A multiplier of 2 and a constant of 3
    // move the clock by 5; with both 0 it stands still.
    if (input.empty()) {
        now += portTimeouts.readTotalMultiplier + portTimeouts.readTotalConstant;
        return true;
    }
    *byte = input.front();
    input.pop_front();
    *count = 1;
    if (readsBeforeDeadLine > 0) --readsBeforeDeadLine;
    return true;
}

bool FakePlatform::SerialWriteByte(OsHandle, std::uint8_t byte, std::uint32_t *count) {
    if (writesBeforeFailure == 0) {
        *count = 0;
        return false;
    }
    if (writesBeforeFailure > 0) --writesBeforeFailure;
    // Zero-byte writes also use up `writesBeforeFailure`. With that at 2 and this at 1, the first
    // write takes its byte, the second takes none and the third fails.
    if (writesBeforeZeroWrites == 0) {
        // The port's write time-out passes with nothing taken.
        now += portTimeouts.writeTotalMultiplier + portTimeouts.writeTotalConstant;
        *count = 0;
        return true;
    }
    if (writesBeforeZeroWrites > 0) --writesBeforeZeroWrites;
    output.push_back(byte);
    *count = 1;
    if (onWrite) onWrite(*this);
    return true;
}

bool FakePlatform::CloseHandle(OsHandle handle) {
    calls.push_back("CloseHandle " +
                    Hex(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle))));
    // Events are not in the ledger, so they must return here; going on would count a stray close.
    if (CloseEvent(handle)) return true;
    CloseDriverFile(handle);
    storage.open.erase(handle);
    // The ledger alone decides the result: a second close of the same handle returns false.
    return handles.Closed(handle);
}

std::uint32_t FakePlatform::TickCount() {
    return now;
}

void FakePlatform::Sleep(std::uint32_t ms) {
    calls.push_back("Sleep " + std::to_string(ms));
    now += ms;
}

std::uint16_t FakePlatform::SystemLanguage() {
    return language;
}

// A plain prefix match: "Sleep 1" also counts "Sleep 10", and an empty prefix counts every line.
int FakePlatform::CountCalls(const std::string &prefix) const {
    int n = 0;
    for (const std::string &call : calls)
        if (call.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

}  // namespace krt::platform
