// SPDX-License-Identifier: MIT
#include "protocol/device_handle.h"

#include <mutex>
#include <new>
#include <unordered_set>

namespace krt::protocol {
namespace {

// The records NewDeviceHandle made and CloseDevice has not freed yet. Each application thread
// may drive its own handle, so opens, closes and lookups of different handles can run at the
// same time: the set is the one piece of state they share, and the mutex keeps it whole.
// What it guards is only membership; using one handle from two threads at once stays the
// caller's to serialise.
struct LiveHandles {
    std::mutex mutex;
    std::unordered_set<const DeviceHandle *> records;
};

LiveHandles &Live() {
    // Never destroyed, so that a handle closed from a static destructor still finds the set.
    static LiveHandles *const live = new LiveHandles;
    return *live;
}

void CloseField(platform::OsHandle &field) {
    if (platform::IsOpen(field)) {
        platform::Active().CloseHandle(field);
        field = platform::kInvalidHandle;
    }
}

// The record behind a live handle, or null for anything else.
DeviceHandle *Checked(DeviceHandle *handle) {
    return IsLive(handle) ? handle : nullptr;
}

const DeviceHandle *Checked(const DeviceHandle *handle) {
    return IsLive(handle) ? handle : nullptr;
}

}  // namespace

DeviceHandle *NewDeviceHandle(int type, int packetSize) {
    auto *record = new (std::nothrow) DeviceHandle{type,
                                                   packetSize,
                                                   platform::kInvalidHandle,
                                                   platform::kInvalidHandle,
                                                   platform::kInvalidHandle,
                                                   0};
    if (record == nullptr) return nullptr;
    try {
        LiveHandles &live = Live();
        const std::lock_guard<std::mutex> lock(live.mutex);
        live.records.insert(record);
    } catch (...) {
        delete record;
        return nullptr;
    }
    return record;
}

bool IsLive(const DeviceHandle *handle) {
    if (IsNoModule(handle)) return false;
    LiveHandles &live = Live();
    const std::lock_guard<std::mutex> lock(live.mutex);
    return live.records.count(handle) != 0;
}

int GetDeviceType(const DeviceHandle *handle) {
    const DeviceHandle *record = Checked(handle);
    return record == nullptr ? -1 : record->type;
}

int GetPacketSize(const DeviceHandle *handle) {
    const DeviceHandle *record = Checked(handle);
    return record == nullptr ? -1 : record->packetSize;
}

int SetHandlePacketSize(DeviceHandle *handle, int packetSize) {
    DeviceHandle *record = Checked(handle);
    if (record == nullptr) return -1;
    record->packetSize = packetSize;
    return 0;
}

std::uint8_t GetCodeOffset(const DeviceHandle *handle) {
    const DeviceHandle *record = Checked(handle);
    return record == nullptr ? 0 : record->codeOffset;
}

int SetCodeOffset(DeviceHandle *handle, std::uint8_t offset) {
    DeviceHandle *record = Checked(handle);
    if (record == nullptr) return -1;
    record->codeOffset = offset;
    return 0;
}

int CloseDevice(DeviceHandle *handle) {
    if (IsNoModule(handle)) return 1;
    {
        LiveHandles &live = Live();
        const std::lock_guard<std::mutex> lock(live.mutex);
        const auto found = live.records.find(handle);
        // A second close, or a pointer we never made: nothing of it may be read.
        if (found == live.records.end()) return -1;
        switch (handle->type) {
            case DEVICE_USB:
            case DEVICE_COM:
            case DEVICE_UDISK:
                break;
            default:
                return -1;
        }
        live.records.erase(found);
    }
    // No longer live, so no other call can reach the record while its handles close.
    if (handle->type == DEVICE_USB) {
        CloseField(handle->hPipeOut);
        CloseField(handle->hPipeIn);
    }
    CloseField(handle->hDevice);
    delete handle;
    return 0;
}

}  // namespace krt::protocol
