// SPDX-License-Identifier: MIT
// krt.dll loaded, used and unloaded over and over, as a host does that loads it per
// connection or per plug-in: what each cycle leaves behind in the process. Measured are the
// free TLS slots (counted by taking them all), the bytes in use on every heap of the process
// (HeapWalk), and the value of a fresh handle (it grows when handles are lost; wine answers
// GetProcessHandleCount with 0).
//
//   krt_windows_unload CYCLES [load-only]   without gtest's flags: one measurement of CYCLES
//                                 cycles, printed, for a by-hand run of 10 000 or more;
//                                 load-only: the DLL is loaded and unloaded, nothing called
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The exports a cycle calls, by their undecorated names, as a host finds them.
using OpenFunction = int(__stdcall *)(void **, int, int, int, int, int);
using Err2StrFunction = void(__stdcall *)(int, char *);
using HexFunction = int(__stdcall *)(const unsigned char *, int, char *);
using PortNameFunction = int(__stdcall *)(int, const char *);
using OsErrorFunction = int(__stdcall *)(char *, int);
using CloseFunction = int(__stdcall *)(void *);

constexpr int kDeviceCom = 1;
constexpr int kSendFailed = -1;

struct Snapshot {
    int freeTlsSlots = 0;
    long long heapBytes = 0;
    long long freshHandle = 0;
};

int FreeTlsSlots() {
    std::vector<DWORD> taken;
    for (;;) {
        const DWORD slot = TlsAlloc();
        if (slot == TLS_OUT_OF_INDEXES) break;
        taken.push_back(slot);
    }
    for (const DWORD slot : taken) TlsFree(slot);
    return static_cast<int>(taken.size());
}

long long HeapBytesInUse() {
    std::vector<HANDLE> heaps(256);
    DWORD count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    if (count > heaps.size()) {
        heaps.resize(count);
        count = GetProcessHeaps(count, heaps.data());
    }
    long long bytes = 0;
    for (DWORD i = 0; i < count && i < heaps.size(); ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry))
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) bytes += entry.cbData;
        HeapUnlock(heaps[i]);
    }
    return bytes;
}

long long FreshHandle() {
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const auto value = static_cast<long long>(reinterpret_cast<INT_PTR>(event));
    CloseHandle(event);
    return value;
}

Snapshot Measure() {
    Snapshot s;
    s.freeTlsSlots = FreeTlsSlots();
    s.heapBytes = HeapBytesInUse();
    s.freshHandle = FreshHandle();
    return s;
}

bool g_loadOnly = false;

// One load, use and unload; false (and why in `failure`) when a step did not do its part.
bool Cycle(char *failure, std::size_t size) {
    HMODULE dll = LoadLibraryA("krt.dll");
    if (dll == nullptr) {
        std::snprintf(failure, size, "LoadLibrary: error %lu", GetLastError());
        return false;
    }
    if (g_loadOnly) return FreeLibrary(dll) != 0;
    const auto open = reinterpret_cast<OpenFunction>(
        reinterpret_cast<void *>(GetProcAddress(dll, "KRTOpenDeviceEx")));
    const auto err2str = reinterpret_cast<Err2StrFunction>(
        reinterpret_cast<void *>(GetProcAddress(dll, "KRTErr2Str")));
    const auto hex = reinterpret_cast<HexFunction>(
        reinterpret_cast<void *>(GetProcAddress(dll, "KRTByteToHexstr")));
    const auto portName = reinterpret_cast<PortNameFunction>(
        reinterpret_cast<void *>(GetProcAddress(dll, "KRTSetComPortName")));
    const auto osError = reinterpret_cast<OsErrorFunction>(
        reinterpret_cast<void *>(GetProcAddress(dll, "KRTGetLastOsError")));
    bool ok = open != nullptr && err2str != nullptr && hex != nullptr && portName != nullptr &&
              osError != nullptr;
    if (!ok) std::snprintf(failure, size, "an export is missing");
    if (ok) {
        // A port that no system has: the open fails in the system's CreateFile.
        void *handle = nullptr;
        portName(16, "\\\\.\\KRTNOSUCHPORT");
        const int opened = open(&handle, kDeviceCom, 16, 12, 2, 0);
        char text[256] = {};
        const int code = osError(text, sizeof text);
        char message[128] = {};
        err2str(opened, message);
        const unsigned char bytes[2] = {0xAB, 0x01};
        char hexText[8] = {};
        const int hexed = hex(bytes, 2, hexText);
        if (opened != kSendFailed || code == 0 || message[0] == '\0' || hexed != 0 ||
            std::strcmp(hexText, "AB01") != 0) {
            std::snprintf(failure, size, "open %d, os error %d, text '%s', hex %d '%s'", opened,
                          code, message, hexed, hexText);
            ok = false;
        }
    }
    if (!FreeLibrary(dll) && ok) {
        std::snprintf(failure, size, "FreeLibrary: error %lu", GetLastError());
        ok = false;
    }
    return ok;
}

// Runs `cycles` cycles; false at the first that fails.
bool Cycles(int cycles, char *failure, std::size_t size) {
    for (int i = 0; i < cycles; ++i) {
        if (!Cycle(failure, size)) {
            const std::size_t used = std::strlen(failure);
            std::snprintf(failure + used, size - used, " (cycle %d)", i + 1);
            return false;
        }
    }
    return true;
}

// The tolerances: what the loader and the system keep for a DLL they have seen may move a
// little, once, but nothing may grow with the number of cycles. Over 1100 cycles a loss of
// one slot, one handle or 64 bytes a cycle would exceed them many times over.
constexpr int kTlsTolerance = 2;
constexpr long long kHeapTolerance = 16 * 1024;
constexpr long long kHandleTolerance = 16 * static_cast<long long>(sizeof(HANDLE));

TEST(DllUnload, AThousandCyclesOfLoadUseAndUnloadLeaveNothingBehind) {
    char failure[256] = {};
    // The first 100 settle whatever the loader and the system keep after the first load.
    ASSERT_TRUE(Cycles(100, failure, sizeof failure)) << failure;
    const Snapshot before = Measure();
    // More than the TLS slots a process has (1088): a slot lost per cycle ends the test.
    ASSERT_TRUE(Cycles(1100, failure, sizeof failure)) << failure;
    const Snapshot after = Measure();

    EXPECT_GE(after.freeTlsSlots, before.freeTlsSlots - kTlsTolerance);
    EXPECT_LE(after.heapBytes, before.heapBytes + kHeapTolerance)
        << "bytes in use grew by " << after.heapBytes - before.heapBytes;
    EXPECT_LE(after.freshHandle, before.freshHandle + kHandleTolerance)
        << "a fresh handle went from " << before.freshHandle << " to " << after.freshHandle;
}

// A thread that calls into the DLL and then waits, still alive when the DLL is unloaded; its
// copy of the library's per-thread state must be given back all the same.
struct Caller {
    OpenFunction open;
    PortNameFunction portName;
    HANDLE called;
    HANDLE finish;
    int result;
};

DWORD WINAPI CallAndWait(void *argument) {
    auto *caller = static_cast<Caller *>(argument);
    void *handle = nullptr;
    caller->portName(16, "\\\\.\\KRTNOSUCHPORT");
    caller->result = caller->open(&handle, kDeviceCom, 16, 12, 2, 0);
    SetEvent(caller->called);
    WaitForSingleObject(caller->finish, INFINITE);
    return 0;
}

// One cycle whose calls come from two threads: one that ends before the unload, one that
// outlives it.
bool ThreadCycle(char *failure, std::size_t size) {
    HMODULE dll = LoadLibraryA("krt.dll");
    if (dll == nullptr) {
        std::snprintf(failure, size, "LoadLibrary: error %lu", GetLastError());
        return false;
    }
    Caller caller{reinterpret_cast<OpenFunction>(
                      reinterpret_cast<void *>(GetProcAddress(dll, "KRTOpenDeviceEx"))),
                  reinterpret_cast<PortNameFunction>(
                      reinterpret_cast<void *>(GetProcAddress(dll, "KRTSetComPortName"))),
                  CreateEventA(nullptr, TRUE, FALSE, nullptr),
                  CreateEventA(nullptr, TRUE, FALSE, nullptr), 0};
    bool ok = caller.open != nullptr && caller.portName != nullptr;
    HANDLE threads[2] = {};
    if (ok) {
        // The first ends at once; the second waits until after FreeLibrary.
        HANDLE ended = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        Caller first = caller;
        first.finish = ended;
        first.called = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        threads[0] = CreateThread(nullptr, 0, CallAndWait, &first, 0, nullptr);
        WaitForSingleObject(threads[0], INFINITE);
        threads[1] = CreateThread(nullptr, 0, CallAndWait, &caller, 0, nullptr);
        WaitForSingleObject(caller.called, INFINITE);
        if (first.result != kSendFailed || caller.result != kSendFailed) {
            std::snprintf(failure, size, "opens gave %d and %d", first.result, caller.result);
            ok = false;
        }
        CloseHandle(first.called);
        CloseHandle(ended);
    } else {
        std::snprintf(failure, size, "an export is missing");
    }
    FreeLibrary(dll);
    SetEvent(caller.finish);
    for (HANDLE thread : threads) {
        if (thread == nullptr) continue;
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    CloseHandle(caller.called);
    CloseHandle(caller.finish);
    return ok;
}

TEST(DllUnload, ThreadsThatCalledInLeaveNothingBehindWhetherTheyEndedOrNot) {
    char failure[256] = {};
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(ThreadCycle(failure, sizeof failure)) << failure;
    const Snapshot before = Measure();
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(ThreadCycle(failure, sizeof failure)) << failure;
    const Snapshot after = Measure();

    EXPECT_GE(after.freeTlsSlots, before.freeTlsSlots - kTlsTolerance);
    EXPECT_LE(after.heapBytes, before.heapBytes + kHeapTolerance)
        << "bytes in use grew by " << after.heapBytes - before.heapBytes;
    EXPECT_LE(after.freshHandle, before.freshHandle + kHandleTolerance)
        << "a fresh handle went from " << before.freshHandle << " to " << after.freshHandle;
}

// Threads that call in and end while the DLL stays loaded, as in a host that keeps it: each
// gives its per-thread state back when it ends, not only at the unload.
TEST(DllUnload, ThreadsThatEndGiveBackTheirStateWhileTheDllStaysLoaded) {
    HMODULE dll = LoadLibraryA("krt.dll");
    ASSERT_NE(dll, nullptr);
    Caller caller{reinterpret_cast<OpenFunction>(
                      reinterpret_cast<void *>(GetProcAddress(dll, "KRTOpenDeviceEx"))),
                  reinterpret_cast<PortNameFunction>(
                      reinterpret_cast<void *>(GetProcAddress(dll, "KRTSetComPortName"))),
                  CreateEventA(nullptr, TRUE, FALSE, nullptr),
                  CreateEventA(nullptr, TRUE, TRUE, nullptr), 0};
    ASSERT_NE(caller.open, nullptr);
    const auto run = [&caller](int threads) {
        for (int i = 0; i < threads; ++i) {
            HANDLE thread = CreateThread(nullptr, 0, CallAndWait, &caller, 0, nullptr);
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
    };
    run(20);
    const Snapshot before = Measure();
    run(500);
    const Snapshot after = Measure();
    EXPECT_EQ(caller.result, kSendFailed);
    FreeLibrary(dll);
    CloseHandle(caller.called);
    CloseHandle(caller.finish);

    EXPECT_GE(after.freeTlsSlots, before.freeTlsSlots - kTlsTolerance);
    EXPECT_LE(after.heapBytes, before.heapBytes + kHeapTolerance)
        << "bytes in use grew by " << after.heapBytes - before.heapBytes;
}

// A TCP server on 127.0.0.1 that takes each connection and hangs up at once: a network port
// whose line is gone as soon as it opened, so that an open makes a handle record, fails
// without waiting and gives the record back.
class HangUpServer {
public:
    HangUpServer() {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        if (listener_ == INVALID_SOCKET ||
            bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = CreateThread(nullptr, 0, Serve, this, 0, nullptr);
    }
    ~HangUpServer() {
        if (listener_ != INVALID_SOCKET) closesocket(listener_);  // ends the accepts
        if (thread_ != nullptr) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
        WSACleanup();
    }
    int port() const { return port_; }

private:
    static DWORD WINAPI Serve(void *argument) {
        auto *server = static_cast<HangUpServer *>(argument);
        for (;;) {
            const SOCKET peer = accept(server->listener_, nullptr, nullptr);
            if (peer == INVALID_SOCKET) return 0;
            closesocket(peer);
        }
    }

    SOCKET listener_ = INVALID_SOCKET;
    HANDLE thread_ = nullptr;
    int port_ = 0;
};

// One cycle whose open gets as far as a handle record: the port is the server's.
bool RecordCycle(const char *name, char *failure, std::size_t size) {
    HMODULE dll = LoadLibraryA("krt.dll");
    if (dll == nullptr) {
        std::snprintf(failure, size, "LoadLibrary: error %lu", GetLastError());
        return false;
    }
    const auto open = reinterpret_cast<OpenFunction>(
        reinterpret_cast<void *>(GetProcAddress(dll, "KRTOpenDeviceEx")));
    const auto portName = reinterpret_cast<PortNameFunction>(
        reinterpret_cast<void *>(GetProcAddress(dll, "KRTSetComPortName")));
    const auto close = reinterpret_cast<CloseFunction>(
        reinterpret_cast<void *>(GetProcAddress(dll, "KRTCloseDeviceEx")));
    bool ok = open != nullptr && portName != nullptr && close != nullptr;
    if (ok) {
        void *handle = nullptr;
        portName(16, name);
        // The line is gone at once (-1) or after the first attempt (-2, a record left open),
        // as a host meets a module that hangs up; what the open left is closed.
        const int opened = open(&handle, kDeviceCom, 16, 12, 2, 0);
        if (handle != nullptr) close(handle);
        if (opened == 0) {
            std::snprintf(failure, size, "the open gave %d", opened);
            ok = false;
        }
    } else {
        std::snprintf(failure, size, "an export is missing");
    }
    FreeLibrary(dll);
    return ok;
}

TEST(DllUnload, OpensThatMadeAHandleLeaveNothingBehindOnceClosed) {
    HangUpServer server;
    ASSERT_NE(server.port(), 0);
    char name[64];
    std::snprintf(name, sizeof name, "tcp://127.0.0.1:%d", server.port());
    char failure[256] = {};
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(RecordCycle(name, failure, sizeof failure)) << failure;
    const Snapshot before = Measure();
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(RecordCycle(name, failure, sizeof failure)) << failure;
    const Snapshot after = Measure();

    EXPECT_GE(after.freeTlsSlots, before.freeTlsSlots - kTlsTolerance);
    EXPECT_LE(after.heapBytes, before.heapBytes + kHeapTolerance)
        << "bytes in use grew by " << after.heapBytes - before.heapBytes;
    EXPECT_LE(after.freshHandle, before.freshHandle + kHandleTolerance)
        << "a fresh handle went from " << before.freshHandle << " to " << after.freshHandle;
}

}  // namespace

// With one number and nothing else: the by-hand measurement, printed every 250 cycles.
int main(int argc, char **argv) {
    if ((argc == 2 || argc == 3) && argv[1][0] != '-') {
        g_loadOnly = argc == 3 && std::strcmp(argv[2], "load-only") == 0;
        const int cycles = std::atoi(argv[1]);
        char failure[256] = {};
        if (!Cycles(100, failure, sizeof failure)) {
            std::printf("failed: %s\n", failure);
            return 1;
        }
        const Snapshot first = Measure();
        std::printf("after 100: %d free TLS slots, %lld heap bytes in use, fresh handle %lld\n",
                    first.freeTlsSlots, first.heapBytes, first.freshHandle);
        for (int done = 0; done < cycles;) {
            const int step = cycles - done < 250 ? cycles - done : 250;
            if (!Cycles(step, failure, sizeof failure)) {
                std::printf("failed after %d more: %s\n", done, failure);
                return 1;
            }
            done += step;
            const Snapshot s = Measure();
            std::printf(
                "+%d: %d free TLS slots (%+d), %lld heap bytes (%+lld), handle %lld (%+lld)\n",
                done, s.freeTlsSlots, s.freeTlsSlots - first.freeTlsSlots, s.heapBytes,
                s.heapBytes - first.heapBytes, s.freshHandle, s.freshHandle - first.freshHandle);
            std::fflush(stdout);
        }
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
