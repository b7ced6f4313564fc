// SPDX-License-Identifier: MIT
// The device-interface group (for the USB link's driver class and the disk class alike), the
// driver's files, its control request and events, each through the Win32 table (win32_api.h).
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "platform/win32/win32_api.h"
#include "platform/win32/win32_usb.h"

namespace krt::platform::win32 {
namespace {

static_assert(sizeof(GUID) == sizeof(Guid) && offsetof(Guid, data4) == offsetof(GUID, Data4));
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) <= sizeof(DeviceInterface) &&
              alignof(SP_DEVICE_INTERFACE_DATA) <= alignof(DeviceInterface));
// The SetupDi records as the system expects them on each platform.
#ifdef _WIN64
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8);
#else
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5);
#endif

// A detail record larger than this is refused: no device path comes near it, and the size
// comes from the system's first answer, which is not trusted with an allocation of any size.
constexpr DWORD kMaxDetailBytes = 64 * 1024;

GUID ToGuid(const Guid &g) {
    GUID guid;
    std::memcpy(&guid, &g, sizeof guid);
    return guid;
}

HDEVINFO ToSet(OsHandle set) {
    return static_cast<HDEVINFO>(set);
}

// What a control request's OVERLAPPED record and output buffer point at. They are
// process-wide like the event they go with: a request that the driver completes after its
// caller stopped waiting still writes into them, so they must outlive every call.
OVERLAPPED g_overlapped;
std::uint8_t g_output[16];
DWORD g_returned;

}  // namespace

OsHandle GetDeviceInterfaceSet(const Guid &interfaceClass) {
    const GUID guid = ToGuid(interfaceClass);
    const HDEVINFO set = Calls().SetupDiGetClassDevsA(&guid, nullptr, nullptr,
                                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        NoteOsError();
        return kInvalidHandle;
    }
    return set;
}

EnumResult EnumDeviceInterface(OsHandle set, const Guid &interfaceClass, std::uint32_t position,
                               DeviceInterface *found) {
    const GUID guid = ToGuid(interfaceClass);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;  // 28 on 32-bit Windows, 32 on 64-bit
    if (Calls().SetupDiEnumDeviceInterfaces(ToSet(set), nullptr, &guid, position, &data) == FALSE) {
        // Read once: noting it touches thread-local storage, whose TlsGetValue clears the
        // thread's last error.
        const DWORD error = GetLastError();
        SetLastOsError(static_cast<int>(error));
        return error == ERROR_NO_MORE_ITEMS ? EnumResult::NoMoreItems : EnumResult::Failed;
    }
    if (found != nullptr) {
        std::memset(found->opaque, 0, sizeof found->opaque);
        std::memcpy(found->opaque, &data, sizeof data);
    }
    return EnumResult::Ok;
}

int GetDeviceInterfacePath(OsHandle set, const DeviceInterface &iface, char *path,
                           std::size_t capacity) {
    SP_DEVICE_INTERFACE_DATA data;
    std::memcpy(&data, iface.opaque, sizeof data);

    // First without a record, for its size; this call fails by design.
    DWORD required = 0;
    Calls().SetupDiGetDeviceInterfaceDetailA(ToSet(set), &data, nullptr, 0, &required, nullptr);
    constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    if (required <= kPathOffset || required > kMaxDetailBytes) {
        NoteOsError();
        return -1;
    }
    // DWORD units, so that the record's cbSize is aligned.
    const std::size_t words = (required + sizeof(DWORD) - 1) / sizeof(DWORD);
    const std::unique_ptr<DWORD[]> storage(new (std::nothrow) DWORD[words]());
    if (!storage) return -1;
    auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(storage.get());
    // The size of the record's fixed part: 5 on 32-bit Windows, 8 on 64-bit.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (Calls().SetupDiGetDeviceInterfaceDetailA(ToSet(set), &data, detail, required, nullptr,
                                                 nullptr) == FALSE) {
        NoteOsError();
        return -1;
    }
    // The path is read only within the record, and must end in it.
    const std::size_t room = required - kPathOffset;
    const std::size_t length = strnlen(detail->DevicePath, room);
    if (length == room) return -1;
    if (path != nullptr && length < capacity) std::memcpy(path, detail->DevicePath, length + 1);
    return static_cast<int>(length);
}

bool DestroyDeviceInterfaceSet(OsHandle set) {
    if (Calls().SetupDiDestroyDeviceInfoList(ToSet(set)) == FALSE) {
        NoteOsError();
        return false;
    }
    return true;
}

OsHandle OpenDeviceFile(const char *path) {
    if (path == nullptr) return kInvalidHandle;
    const HANDLE file =
        Calls().CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        NoteOsError();
        return kInvalidHandle;
    }
    return file;
}

bool ReadDeviceFile(OsHandle file, std::uint8_t *data, std::uint32_t count, std::uint32_t *done) {
    DWORD read = 0;
    const BOOL ok = Calls().ReadFile(file, data, count, &read, nullptr);
    if (ok == FALSE) NoteOsError();
    *done = read;
    return ok != FALSE;
}

bool WriteDeviceFile(OsHandle file, const std::uint8_t *data, std::uint32_t count,
                     std::uint32_t *done) {
    DWORD written = 0;
    const BOOL ok = Calls().WriteFile(file, data, count, &written, nullptr);
    if (ok == FALSE) NoteOsError();
    *done = written;
    return ok != FALSE;
}

bool DeviceIoControl(OsHandle device, std::uint32_t code, const std::uint8_t *input,
                     std::uint32_t inputSize, std::uint32_t outputSize, OsHandle event) {
    if (outputSize > sizeof g_output) return false;
    g_overlapped = OVERLAPPED{};
    g_overlapped.hEvent = event;
    // The input is copied by the system before the call returns (buffered method).
    const BOOL ok =
        Calls().DeviceIoControl(device, code, const_cast<std::uint8_t *>(input), inputSize,
                                g_output, outputSize, &g_returned, &g_overlapped);
    if (ok == FALSE) NoteOsError();
    return ok != FALSE;
}

OsHandle CreateManualResetEvent() {
    const HANDLE event = Calls().CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) NoteOsError();
    return event;
}

bool ResetEvent(OsHandle event) {
    if (Calls().ResetEvent(event) == FALSE) {
        NoteOsError();
        return false;
    }
    return true;
}

WaitResult WaitForEvent(OsHandle event, std::uint32_t ms) {
    switch (Calls().WaitForSingleObject(event, ms)) {
        case WAIT_OBJECT_0:
            return WaitResult::Signalled;
        case WAIT_TIMEOUT:
            return WaitResult::TimedOut;
        case WAIT_FAILED:
            NoteOsError();
            return WaitResult::Failed;
        default:
            return WaitResult::Failed;
    }
}

}  // namespace krt::platform::win32
