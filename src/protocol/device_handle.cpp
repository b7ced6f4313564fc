// SPDX-License-Identifier: MIT
#include "protocol/device_handle.h"

#include <deque>
#include <new>

#include "platform/sync.h"
#include "protocol/link_operations.h"

namespace krt::protocol {
namespace {

// Records come in chunks that are never freed, so that any pointer into a chunk may be read
// (as KRTCancel must, without a lock) whatever became of its handle. The chunk table is
// append-only and holds atomics alone: a lookup takes no lock.
inline constexpr int kChunkRecords = 64;
inline constexpr int kMaxChunks = 1024;  // 65536 records: live handles plus the quarantine

// The chunk table lives in static storage, initialised before any code runs: KRTCancel, which
// a signal handler may call before the first open, reads it with no guard and no allocation.
struct ChunkTable {
    std::atomic<DeviceHandle *> chunks[kMaxChunks] = {};
    std::atomic<int> chunkCount{0};
};
constinit ChunkTable g_chunks;

struct Pool {
    // Guards what follows: the allocation of records and the queue of freed ones. Opens and
    // closes of different handles may run on different threads at once.
    platform::Mutex mutex;
    int freshInLast = kChunkRecords;  // records of the last chunk handed out so far
    // Freed records, oldest first. One is handed out again only when kQuarantine others wait
    // behind it, so a closed handle's address is not reused before that many more closes.
    std::deque<DeviceHandle *> freed;
};

// Made at first use. Never destroyed at process exit, so that a handle closed from a static
// destructor still finds it; an unload by FreeLibrary gives it back, with the chunks, when no
// record is live (ReleaseUnusedHandles).
std::atomic<Pool *> g_pool{nullptr};

// Only opens and closes come here, never KRTCancel.
Pool &ThePool() {
    Pool *pool = g_pool.load(std::memory_order_acquire);
    if (pool != nullptr) return *pool;
    auto *made = new Pool;
    if (g_pool.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) return *made;
    delete made;
    return *pool;
}

// True when `p` is the address of a record of the pool, live or not.
bool InPool(const DeviceHandle *p) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const int count = g_chunks.chunkCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        const auto base =
            reinterpret_cast<std::uintptr_t>(g_chunks.chunks[i].load(std::memory_order_acquire));
        if (base == 0 || at < base) continue;
        const std::uintptr_t offset = at - base;
        if (offset < kChunkRecords * sizeof(DeviceHandle))
            return offset % sizeof(DeviceHandle) == 0;
    }
    return false;
}

// A record to use: the oldest freed one once the quarantine is full, else a fresh one (a new
// chunk when the last is used up), else the oldest freed one after all; null when none.
DeviceHandle *TakeRecord() {
    Pool &pool = ThePool();
    const platform::Lock lock(pool.mutex);
    if (pool.freed.size() > static_cast<std::size_t>(kQuarantine)) {
        DeviceHandle *record = pool.freed.front();
        pool.freed.pop_front();
        return record;
    }
    int count = g_chunks.chunkCount.load(std::memory_order_relaxed);
    if (pool.freshInLast == kChunkRecords && count < kMaxChunks) {
        auto *chunk = new (std::nothrow) DeviceHandle[kChunkRecords];
        if (chunk != nullptr) {
            g_chunks.chunks[count].store(chunk, std::memory_order_release);
            g_chunks.chunkCount.store(++count, std::memory_order_release);
            pool.freshInLast = 0;
        }
    }
    if (pool.freshInLast < kChunkRecords && count > 0)
        return g_chunks.chunks[count - 1].load(std::memory_order_relaxed) + pool.freshInLast++;
    if (pool.freed.empty()) return nullptr;
    DeviceHandle *record = pool.freed.front();
    pool.freed.pop_front();
    return record;
}

void GiveBack(DeviceHandle *record) {
    Pool &pool = ThePool();
    const platform::Lock lock(pool.mutex);
    try {
        pool.freed.push_back(record);
    } catch (...) {
        // No room to remember it: the record is simply never used again.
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
    DeviceHandle *record = TakeRecord();
    if (record == nullptr) return nullptr;
    record->type = type;
    record->link = link::LinkFor(type);
    record->packetSize = packetSize;
    record->hDevice = record->hPipeOut = record->hPipeIn = platform::kInvalidHandle;
    record->codeOffset = 0;
    record->progress = nullptr;
    record->progressContext = nullptr;
    record->trace = nullptr;
    record->traceContext = nullptr;
    record->calls.store(0, std::memory_order_relaxed);
    record->cancel.Withdraw();
    record->cancelled = false;
    record->outOfStep = false;
    record->owedProbes = 0;
    record->frameCut = false;
    record->frameCutAt = 0;
    record->lineGone = false;
    record->frameRefused = false;
    if (!record->cancel.Open()) {
        GiveBack(record);
        return nullptr;
    }
    record->live.store(true, std::memory_order_release);
    return record;
}

void ReleaseUnusedHandles() {
    Pool *pool = g_pool.load(std::memory_order_acquire);
    if (pool == nullptr) return;
    const int count = g_chunks.chunkCount.load(std::memory_order_acquire);
    for (int i = 0; i < count; ++i) {
        const DeviceHandle *chunk = g_chunks.chunks[i].load(std::memory_order_acquire);
        for (int r = 0; r < kChunkRecords; ++r)
            if (chunk[r].live.load(std::memory_order_acquire)) return;  // the host's to close
    }
    if (!g_pool.compare_exchange_strong(pool, nullptr, std::memory_order_acq_rel)) return;
    g_chunks.chunkCount.store(0, std::memory_order_release);
    for (int i = 0; i < count; ++i)
        delete[] g_chunks.chunks[i].exchange(nullptr, std::memory_order_acq_rel);
    delete pool;
}

bool IsLive(const DeviceHandle *handle) noexcept {
    if (IsNoModule(handle) || !InPool(handle)) return false;
    return handle->live.load(std::memory_order_acquire);
}

int GetDeviceType(const DeviceHandle *handle) {
    const DeviceHandle *record = Checked(handle);
    return record == nullptr ? -1 : record->type;
}

const link::Operations *GetLink(const DeviceHandle *handle) {
    const DeviceHandle *record = Checked(handle);
    return record == nullptr ? nullptr : record->link;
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
    // A second close, or a pointer we never made: nothing of it may be read.
    if (!IsLive(handle)) return -1;
    const link::Operations *link = handle->link;
    if (link == nullptr) return -1;
    // Of two closes at once, one wins here; the other finds the record no longer live.
    bool expected = true;
    if (!handle->live.compare_exchange_strong(expected, false, std::memory_order_acq_rel))
        return -1;
    // A KRTCancel that saw the record live may be about to raise its signal: the signal is
    // closed only once none is left. They take a single system call each.
    while (handle->raising.load(std::memory_order_acquire) != 0) platform::YieldThread();
    link->close(handle);
    handle->cancel.Close();
    GiveBack(handle);
    return 0;
}

CallScope::CallScope(DeviceHandle *handle) noexcept : handle_(IsLive(handle) ? handle : nullptr) {
    if (handle_ == nullptr) return;
    if (handle_->calls.load(std::memory_order_relaxed) == 0) {
        // A new number: a cancel meant for an earlier call, even one raised only now, is no
        // business of this one (its signal, if any, is absorbed by the first wait).
        handle_->cancel.Withdraw();
        handle_->cancelled = false;
        handle_->cancel.BeginCall();
    }
    handle_->calls.fetch_add(1, std::memory_order_acq_rel);
}

CallScope::~CallScope() {
    if (handle_ == nullptr) return;
    // A handle closed by the call itself has gone back to the pool: its counters start anew
    // at the next open.
    if (handle_->calls.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        handle_->live.load(std::memory_order_acquire)) {
        // A cancelled call may have left the module sending: the next command checks.
        if (handle_->cancelled) handle_->outOfStep = true;
        handle_->cancel.EndCall();
        handle_->cancel.Withdraw();
    }
}

int CallScope::Finish(int result) const noexcept {
    if (handle_ == nullptr) return result;
    if (!handle_->cancelled && result < 0 && handle_->cancel.Requested()) handle_->cancelled = true;
    return handle_->cancelled ? KRT_ERR_CANCELLED : result;
}

int Cancel(DeviceHandle *handle) noexcept {
    if (IsNoModule(handle) || !InPool(handle)) return KRT_ERR_SEND;
    handle->raising.fetch_add(1, std::memory_order_acq_rel);
    int result = KRT_ERR_SEND;
    if (handle->live.load(std::memory_order_acquire)) {
        result = KRT_OK;
        // Only the call in progress is cancelled, by its number; with none, nothing is kept
        // for a later one.
        handle->cancel.Raise();
    }
    handle->raising.fetch_sub(1, std::memory_order_acq_rel);
    return result;
}

bool PauseUnlessCancelled(DeviceHandle *handle, std::uint32_t ms) {
    if (!IsLive(handle)) {
        platform::Active().Sleep(ms);
        return true;
    }
    if (StopForCancel(handle)) return false;
    if (!platform::Active().SleepUnlessCancelled(ms, CancelSignal(handle))) {
        StopForCancel(handle);
        return false;
    }
    return !StopForCancel(handle);
}

void TraceSlow(DeviceHandle *handle, int direction, const std::uint8_t *bytes, int length) {
    handle->trace(handle, direction, bytes, length, handle->traceContext);
}

}  // namespace krt::protocol
