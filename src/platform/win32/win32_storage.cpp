// SPDX-License-Identifier: MIT
// Windows mass storage (see win32_storage.h). The pass-through record is written out here
// with the layout of the platform it is built for: 44 bytes on 32-bit Windows, 56 on 64-bit,
// where the data pointer is 8 bytes and 8-aligned. Both travel in one zero-filled 80-byte
// buffer that is the request's input and output; a sense area follows the record.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>
// windows.h first: setupapi.h builds on its types.
#include <setupapi.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "platform/win32/win32_storage.h"

namespace krt::platform::win32 {
namespace {

static_assert(kDriveRemovable == DRIVE_REMOVABLE && kDriveCdrom == DRIVE_CDROM &&
              kDriveFixed == DRIVE_FIXED && kDriveNoRootDir == DRIVE_NO_ROOT_DIR);

// The disk device-interface class.
const GUID kDiskInterfaceClass = {
    0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};

// IOCTL_SCSI_PASS_THROUGH_DIRECT: the SCSI port's device type 4, function 0x405, buffered,
// read and write access.
inline constexpr DWORD kIoctlScsiPassThroughDirect = 0x4D014;
inline constexpr std::uint8_t kScsiDataOut = 0;  // SCSI_IOCTL_DATA_OUT
inline constexpr std::uint8_t kScsiDataIn = 1;   // SCSI_IOCTL_DATA_IN
inline constexpr std::uint8_t kTargetId = 1;

// SCSI_PASS_THROUGH_DIRECT.
struct PassThroughRecord {
    std::uint16_t Length;
    std::uint8_t ScsiStatus;
    std::uint8_t PathId;
    std::uint8_t TargetId;
    std::uint8_t Lun;
    std::uint8_t CdbLength;
    std::uint8_t SenseInfoLength;
    std::uint8_t DataIn;
    std::uint32_t DataTransferLength;
    std::uint32_t TimeOutValue;  // seconds
    void *DataBuffer;
    std::uint32_t SenseInfoOffset;
    std::uint8_t Cdb[16];
};

static_assert(offsetof(PassThroughRecord, DataIn) == 8);
static_assert(offsetof(PassThroughRecord, DataTransferLength) == 12);
static_assert(offsetof(PassThroughRecord, TimeOutValue) == 16);
#ifdef _WIN64
static_assert(sizeof(PassThroughRecord) == 56);
static_assert(offsetof(PassThroughRecord, DataBuffer) == 24);
static_assert(offsetof(PassThroughRecord, SenseInfoOffset) == 32);
static_assert(offsetof(PassThroughRecord, Cdb) == 36);
#else
static_assert(sizeof(PassThroughRecord) == 44);
static_assert(offsetof(PassThroughRecord, DataBuffer) == 20);
static_assert(offsetof(PassThroughRecord, SenseInfoOffset) == 24);
static_assert(offsetof(PassThroughRecord, Cdb) == 28);
#endif

// The SetupDi records as the system expects them on each platform.
#ifdef _WIN64
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8);
#else
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5);
#endif

// The sense area starts at the first 8-byte boundary after the record: 48 on 32-bit Windows.
inline constexpr std::uint32_t kSenseOffset = (sizeof(PassThroughRecord) + 7u) & ~7u;
static_assert(kSenseOffset < kPassThroughBufferSize);

struct alignas(8) PassThroughBuffer {
    std::uint8_t bytes[kPassThroughBufferSize];
};

HDEVINFO SetOf(OsHandle set) {
    return IsOpen(set) ? static_cast<HDEVINFO>(set) : INVALID_HANDLE_VALUE;
}

bool InterfaceAt(HDEVINFO set, std::uint32_t index, SP_DEVICE_INTERFACE_DATA *data) {
    std::memset(data, 0, sizeof *data);
    data->cbSize = sizeof *data;  // 28 on 32-bit Windows, 32 on 64-bit
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &kDiskInterfaceClass, index, data) == FALSE) {
        NoteOsError();
        return false;
    }
    return true;
}

}  // namespace

std::uint32_t DriveType(const char *rootName) {
    if (rootName == nullptr) return kDriveNoRootDir;
    return GetDriveTypeA(rootName);
}

OsHandle OpenStorage(const char *name) {
    if (name == nullptr) return kInvalidHandle;
    const HANDLE device =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        NoteOsError();
        return kInvalidHandle;
    }
    return device;
}

OsHandle OpenDiskInterfaces() {
    const HDEVINFO set = SetupDiGetClassDevsA(&kDiskInterfaceClass, nullptr, nullptr,
                                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        NoteOsError();
        return kInvalidHandle;
    }
    return set;
}

bool EnumDiskInterface(OsHandle set, std::uint32_t index) {
    SP_DEVICE_INTERFACE_DATA data;
    return InterfaceAt(SetOf(set), index, &data);
}

bool DiskInterfacePath(OsHandle set, std::uint32_t index, char *path, std::uint32_t size,
                       std::uint32_t *required) {
    if (required != nullptr) *required = 0;
    SP_DEVICE_INTERFACE_DATA data;
    if (!InterfaceAt(SetOf(set), index, &data)) return false;
    // First the size of the detail record, then the record itself.
    DWORD detailSize = 0;
    SetupDiGetDeviceInterfaceDetailA(SetOf(set), &data, nullptr, 0, &detailSize, nullptr);
    constexpr DWORD kPathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    if (detailSize <= kPathOffset) {
        NoteOsError();
        return false;
    }
    const std::uint32_t pathBytes = detailSize - kPathOffset;
    if (required != nullptr) *required = pathBytes;
    if (path == nullptr || size < pathBytes) return false;
    std::unique_ptr<std::uint64_t[]> storage(new (std::nothrow)
                                                 std::uint64_t[(detailSize + 7) / 8]);
    if (storage == nullptr) return false;
    auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(storage.get());
    // The fixed part of the record: 5 bytes on 32-bit Windows, 8 on 64-bit.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetailA(SetOf(set), &data, detail, detailSize, nullptr, nullptr) ==
        FALSE) {
        NoteOsError();
        return false;
    }
    std::memcpy(path, detail->DevicePath, pathBytes);
    path[pathBytes - 1] = '\0';
    return true;
}

bool DestroyDiskInterfaces(OsHandle set) {
    if (!IsOpen(set)) return false;
    return SetupDiDestroyDeviceInfoList(SetOf(set)) != FALSE;
}

void FillPassThroughBuffer(const ScsiRequest &request, std::uint8_t *buffer) {
    PassThroughRecord record{};
    record.Length = sizeof record;
    record.TargetId = kTargetId;
    record.CdbLength = request.cdbLength;
    record.DataIn = request.dataIn ? kScsiDataIn : kScsiDataOut;
    record.DataTransferLength = request.length;
    record.TimeOutValue = request.timeoutSeconds;
    record.DataBuffer = request.data;
    record.SenseInfoOffset = kSenseOffset;
    std::memcpy(record.Cdb, request.cdb, sizeof record.Cdb);
    std::memset(buffer, 0, kPassThroughBufferSize);
    std::memcpy(buffer, &record, sizeof record);
}

bool PassThroughDirect(OsHandle device, ScsiRequest &request) {
    request.transferred = 0;
    if (!IsOpen(device)) return false;
    PassThroughBuffer buffer;
    FillPassThroughBuffer(request, buffer.bytes);
    DWORD returned = 0;
    const BOOL ok =
        DeviceIoControl(device, kIoctlScsiPassThroughDirect, buffer.bytes, kPassThroughBufferSize,
                        buffer.bytes, kPassThroughBufferSize, &returned, nullptr);
    if (ok == FALSE) NoteOsError();
    PassThroughRecord record;
    std::memcpy(&record, buffer.bytes, sizeof record);
    request.transferred = record.DataTransferLength;
    request.scsiStatus = record.ScsiStatus;
    return ok != FALSE;
}

}  // namespace krt::platform::win32
