// SPDX-License-Identifier: MIT
// Windows mass storage (see win32_storage.h). The pass-through record is written out here
// with the layout of the platform it is built for: 44 bytes on 32-bit Windows, 56 on 64-bit,
// where the data pointer is 8 bytes and 8-aligned. Both travel in one zero-filled 80-byte
// buffer that is the request's input and output; a sense area follows the record.
#include <cstddef>
#include <cstring>

#include "platform/win32/win32_api.h"
#include "platform/win32/win32_storage.h"

namespace krt::platform::win32 {
namespace {

static_assert(kDriveRemovable == DRIVE_REMOVABLE && kDriveCdrom == DRIVE_CDROM &&
              kDriveFixed == DRIVE_FIXED && kDriveNoRootDir == DRIVE_NO_ROOT_DIR);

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

// The sense area starts at the first 8-byte boundary after the record: 48 on 32-bit Windows.
inline constexpr std::uint32_t kSenseOffset = (sizeof(PassThroughRecord) + 7u) & ~7u;
static_assert(kSenseOffset < kPassThroughBufferSize);

struct alignas(8) PassThroughBuffer {
    std::uint8_t bytes[kPassThroughBufferSize];
};

}  // namespace

std::uint32_t DriveType(const char *rootName) {
    if (rootName == nullptr) return kDriveNoRootDir;
    return Calls().GetDriveTypeA(rootName);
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
    const BOOL ok = Calls().DeviceIoControl(device, kIoctlScsiPassThroughDirect, buffer.bytes,
                                            kPassThroughBufferSize, buffer.bytes,
                                            kPassThroughBufferSize, &returned, nullptr);
    if (ok == FALSE) NoteOsError();
    PassThroughRecord record;
    std::memcpy(&record, buffer.bytes, sizeof record);
    request.transferred = record.DataTransferLength;
    request.scsiStatus = record.ScsiStatus;
    return ok != FALSE;
}

}  // namespace krt::platform::win32
