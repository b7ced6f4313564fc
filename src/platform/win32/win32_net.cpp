// SPDX-License-Identifier: MIT
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/win32_net.h"

#include <climits>
#include <new>
#include <string>
#include <utility>

namespace krt::platform::win32 {
namespace {

// Winsock is started once for the process, on the first network open, and left running: a
// library may not know when the application's own use of it ends.
bool SocketsStarted() {
    static const int started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) SetLastOsError(started);
    return started == 0;
}

std::uint64_t NowUsClock() {
    LARGE_INTEGER frequency{};
    LARGE_INTEGER counter{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    if (frequency.QuadPart <= 0) return std::uint64_t{GetTickCount()} * 1000u;
    const auto f = static_cast<std::uint64_t>(frequency.QuadPart);
    const auto c = static_cast<std::uint64_t>(counter.QuadPart);
    return c / f * 1000000u + c % f * 1000000u / f;
}

void NoteSocketError() {
    SetLastOsError(WSAGetLastError());
}

// A non-blocking socket whose network events set one event object; every wait is on that
// event and the handle's cancel event together.
class WinSocket final : public net::SocketIo {
public:
    WinSocket(SOCKET s, WSAEVENT event) : socket_(s), event_(event) {}
    ~WinSocket() override {
        closesocket(socket_);
        WSACloseEvent(event_);
    }
    WinSocket(const WinSocket &) = delete;
    WinSocket &operator=(const WinSocket &) = delete;

    long Send(const std::uint8_t *data, std::size_t size) override {
        const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        const int n = send(socket_, reinterpret_cast<const char *>(data), chunk, 0);
        if (n >= 0) return n;
        if (WSAGetLastError() == WSAEWOULDBLOCK) return 0;
        NoteSocketError();
        return -1;
    }

    long Receive(std::uint8_t *data, std::size_t size) override {
        const int chunk = size > INT_MAX ? INT_MAX : static_cast<int>(size);
        const int n = recv(socket_, reinterpret_cast<char *>(data), chunk, 0);
        if (n > 0) return n;
        if (n == 0) {
            // The server closed the connection, as a line that hangs up.
            SetLastOsError(WSAECONNRESET);
            return -1;
        }
        if (WSAGetLastError() == WSAEWOULDBLOCK) return 0;
        NoteSocketError();
        return -1;
    }

    // Any network event wakes the wait (the caller tries again); reading them resets the
    // event, and a send or receive that would block arms it again. The handle's cancel
    // signal ends it too; one left over from a withdrawn cancel is absorbed and the wait
    // goes on for what is left.
    Wait WaitFor(bool, int timeoutMs) override {
        const DWORD ms = timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs);
        const DWORD start = GetTickCount();
        for (;;) {
            if (cancel_ != nullptr && cancel_->Requested()) return Wait::kCancelled;
            const HANDLE both[2] = {event_, Signal()};
            const DWORD count = both[1] != nullptr ? 2 : 1;
            switch (WaitForMultipleObjects(count, both, FALSE, Left(start, ms))) {
                case WAIT_OBJECT_0: {
                    WSANETWORKEVENTS events{};
                    if (WSAEnumNetworkEvents(socket_, event_, &events) != 0) {
                        NoteSocketError();
                        return Wait::kGone;
                    }
                    return Wait::kReady;
                }
                case WAIT_OBJECT_0 + 1:
                    if (cancel_->Absorb()) return Wait::kCancelled;
                    continue;
                case WAIT_TIMEOUT:
                    return Wait::kTimedOut;
                default:
                    SetLastOsError(static_cast<int>(GetLastError()));
                    return Wait::kGone;
            }
        }
    }

    // Windows sleeps in whole milliseconds: the pause is rounded to the nearest one, so that
    // pacing neither adds a millisecond to every short pause nor leaves one out.
    bool SleepUnlessCancelled(std::uint64_t us) override {
        const DWORD ms =
            us >= 0xFFFFFFFEull * 1000u ? 0xFFFFFFFE : static_cast<DWORD>((us + 500) / 1000);
        const DWORD start = GetTickCount();
        for (;;) {
            if (cancel_ != nullptr && cancel_->Requested()) return false;
            const HANDLE signal = Signal();
            if (signal == nullptr) {
                ::Sleep(Left(start, ms));
                return true;
            }
            if (WaitForSingleObject(signal, Left(start, ms)) != WAIT_OBJECT_0) return true;
            if (cancel_->Absorb()) return false;
        }
    }

    void SetCancel(const CancelEvent *cancel) override { cancel_ = cancel; }

    std::uint32_t OutputQueued() override { return 0; }  // Winsock does not say
    std::uint64_t NowUs() override { return NowUsClock(); }

private:
    // The cancel signal's event, or null when there is none.
    HANDLE Signal() const {
        if (cancel_ == nullptr || cancel_->Waitable() == CancelEvent::kNone) return nullptr;
        return reinterpret_cast<HANDLE>(cancel_->Waitable());
    }
    // What is left of a wait of ms that began at start.
    static DWORD Left(DWORD start, DWORD ms) {
        if (ms == INFINITE) return INFINITE;
        const DWORD spent = GetTickCount() - start;
        return spent >= ms ? 0 : ms - spent;
    }

    SOCKET socket_;
    WSAEVENT event_;
    const CancelEvent *cancel_ = nullptr;  // the handle's cancel signal (null: none)
};

// Connects a socket to `ai` before `deadline` (a GetTickCount value), its events on `event`;
// INVALID_SOCKET with the reason noted when it cannot.
SOCKET ConnectOne(const addrinfo &ai, WSAEVENT event, DWORD start, DWORD timeoutMs) {
    const SOCKET s = socket(ai.ai_family, ai.ai_socktype, ai.ai_protocol);
    if (s == INVALID_SOCKET) {
        NoteSocketError();
        return INVALID_SOCKET;
    }
    // Non-blocking from here on; FD_CONNECT says when the connection is up or refused.
    if (WSAEventSelect(s, event, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
        NoteSocketError();
        closesocket(s);
        return INVALID_SOCKET;
    }
    if (connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) {
            NoteSocketError();
            closesocket(s);
            return INVALID_SOCKET;
        }
        for (;;) {
            const DWORD spent = GetTickCount() - start;
            if (spent >= timeoutMs ||
                WaitForSingleObject(event, timeoutMs - spent) != WAIT_OBJECT_0) {
                SetLastOsError(WSAETIMEDOUT);
                closesocket(s);
                return INVALID_SOCKET;
            }
            WSANETWORKEVENTS events{};
            if (WSAEnumNetworkEvents(s, event, &events) != 0) {
                NoteSocketError();
                closesocket(s);
                return INVALID_SOCKET;
            }
            if ((events.lNetworkEvents & FD_CONNECT) == 0) continue;
            if (events.iErrorCode[FD_CONNECT_BIT] != 0) {
                SetLastOsError(events.iErrorCode[FD_CONNECT_BIT]);
                closesocket(s);
                return INVALID_SOCKET;
            }
            break;
        }
    }
    const BOOL on = TRUE;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof on) !=
        0) {
        NoteSocketError();
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// One lookup of a host's name on a thread of its own (Windows XP has no resolver that
// gives up by itself), so that the open waits for it no longer than its own time limit. The
// thread and the open share the record, each holding one reference: whichever lets go last
// frees it, so an open that gives up leaves the thread to finish and clean up alone. The
// thread also holds a reference to the module its code is in, and lets go of it as it ends
// (FreeLibraryAndExitThread), so that a DLL unloaded meanwhile stays mapped until then.
struct Lookup {
    volatile LONG references = 2;
    HANDLE done = nullptr;  // set by the thread once it has the answer
    std::string host;
    std::string port;
    addrinfo *found = nullptr;
    int error = 0;
    HMODULE module = nullptr;
};

void Release(Lookup *lookup) {
    if (InterlockedDecrement(&lookup->references) != 0) return;
    if (lookup->found != nullptr) freeaddrinfo(lookup->found);
    CloseHandle(lookup->done);
    delete lookup;
}

int LookUp(const std::string &host, const std::string &port, addrinfo **found) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return getaddrinfo(host.c_str(), port.c_str(), &hints, found);
}

DWORD WINAPI LookUpThread(void *parameter) {
    auto *lookup = static_cast<Lookup *>(parameter);
    lookup->error = LookUp(lookup->host, lookup->port, &lookup->found);
    const HMODULE module = lookup->module;
    SetEvent(lookup->done);
    Release(lookup);
    if (module != nullptr) FreeLibraryAndExitThread(module, 0);
    return 0;
}

// The addresses of `address` (the caller frees them), found within timeoutMs of start (a
// GetTickCount value), or null with the reason noted: WSATRY_AGAIN when the name did not
// resolve in time.
addrinfo *Resolve(const net::NetworkAddress &address, DWORD start, DWORD timeoutMs) {
    auto *lookup = new (std::nothrow) Lookup;
    if (lookup == nullptr) {
        SetLastOsError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    lookup->host = address.host;
    lookup->port = address.port;
    lookup->done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = nullptr;
    if (lookup->done != nullptr) {
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&LookUpThread), &lookup->module);
        thread = CreateThread(nullptr, 0, LookUpThread, lookup, 0, nullptr);
        if (thread == nullptr && lookup->module != nullptr) FreeLibrary(lookup->module);
    }
    if (thread == nullptr) {
        // No thread to be had: the lookup is made here, bounded only by the resolver.
        addrinfo *found = nullptr;
        const int error = LookUp(address.host, address.port, &found);
        if (lookup->done != nullptr) CloseHandle(lookup->done);
        delete lookup;
        if (error != 0) SetLastOsError(error);
        return error == 0 ? found : nullptr;
    }
    CloseHandle(thread);  // the thread runs on; its record says when it is done
    const DWORD spent = GetTickCount() - start;
    const DWORD left = spent >= timeoutMs ? 0 : timeoutMs - spent;
    addrinfo *found = nullptr;
    if (WaitForSingleObject(lookup->done, left) != WAIT_OBJECT_0) {
        SetLastOsError(WSATRY_AGAIN);
    } else if (lookup->error != 0) {
        SetLastOsError(lookup->error);
    } else {
        // The thread no longer touches the answer once it has set the event.
        found = lookup->found;
        lookup->found = nullptr;
    }
    Release(lookup);
    return found;
}

}  // namespace

std::unique_ptr<net::NetworkLine> OpenNetworkLine(const char *name, void **key) {
    net::NetworkAddress address;
    if (!net::ParseNetworkName(name, &address)) {
        SetLastOsError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!SocketsStarted()) return nullptr;
    const DWORD start = GetTickCount();
    addrinfo *found = Resolve(address, start, net::kConnectTimeoutMs);
    if (found == nullptr) return nullptr;
    const WSAEVENT event = WSACreateEvent();
    if (event == WSA_INVALID_EVENT) {
        NoteSocketError();
        freeaddrinfo(found);
        return nullptr;
    }
    SOCKET s = INVALID_SOCKET;
    for (const addrinfo *ai = found; ai != nullptr && s == INVALID_SOCKET; ai = ai->ai_next) {
        WSAResetEvent(event);
        s = ConnectOne(*ai, event, start, net::kConnectTimeoutMs);
    }
    freeaddrinfo(found);
    if (s == INVALID_SOCKET) {
        WSACloseEvent(event);
        return nullptr;
    }
    std::unique_ptr<net::SocketIo> io(new (std::nothrow) WinSocket(s, event));
    if (io == nullptr) {
        closesocket(s);
        WSACloseEvent(event);
        SetLastOsError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const net::NetErrorCodes errors{WSAECONNRESET, WSAETIMEDOUT, WSAEPROTONOSUPPORT,
                                    ERROR_INVALID_PARAMETER};
    std::unique_ptr<net::NetworkLine> line(
        new (std::nothrow) net::NetworkLine(address.scheme, std::move(io), errors));
    if (line == nullptr) {
        SetLastOsError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    *key = event;
    line->Start();
    return line;
}

}  // namespace krt::platform::win32
