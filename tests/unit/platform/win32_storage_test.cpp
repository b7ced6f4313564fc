// SPDX-License-Identifier: MIT
// The Windows mass-storage layer: the pass-through record byte for byte as the request
// carries it on this platform, and the real drive, volume and SetupDi calls under wine, which
// find no module and must leave nothing open.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "krt.h"
#include "link/links.h"
#include "platform/platform.h"
#include "platform/win32/win32_storage.h"

namespace krt::platform {
namespace {

// Copies the bytes out instead of casting the pointer, so the offset need not be aligned. The
// caller must keep offset + 4 within the buffer.
std::uint32_t U32At(const std::uint8_t *bytes, std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

TEST(Win32PassThrough, RecordLayoutOfThisPlatform) {
    constexpr bool k64 = sizeof(void *) == 8;
    std::uint8_t data[16] = {};
    ScsiRequest request;
    request.cdb[0] = 0x86;
    request.dataIn = false;
    request.data = data;
    request.length = 36864;
    request.timeoutSeconds = 8;
    std::uint8_t buffer[win32::kPassThroughBufferSize];
    // The non-zero fill exposes a byte that FillPassThroughBuffer leaves unwritten: the loop over
    // the tail would meet 0xCC instead of 0.
    std::memset(buffer, 0xCC, sizeof buffer);
    win32::FillPassThroughBuffer(request, buffer);

    // The timeout ends at byte 20. A 64-bit pointer must start on a multiple of 8, so it moves to
    // 24 and ends at 32; a 32-bit one stays at 20 and ends at 24. The four-byte sense offset
    // follows, then the command block, at 36 or 28.
    const std::size_t pointerAt = k64 ? 24 : 20;
    const std::size_t senseAt = k64 ? 32 : 24;
    const std::size_t cdbAt = k64 ? 36 : 28;
    EXPECT_EQ(buffer[0] | buffer[1] << 8, k64 ? 56 : 44);  // Length
    EXPECT_EQ(buffer[2], 0);                               // ScsiStatus
    EXPECT_EQ(buffer[3], 0);                               // PathId
    EXPECT_EQ(buffer[4], 1);                               // TargetId
    EXPECT_EQ(buffer[5], 0);                               // Lun
    EXPECT_EQ(buffer[6], 10);                              // CdbLength
    EXPECT_EQ(buffer[7], 0);                               // SenseInfoLength
    EXPECT_EQ(buffer[8], 0);                               // DataIn: SCSI_IOCTL_DATA_OUT
    EXPECT_EQ(U32At(buffer, 12), 36864u);                  // DataTransferLength
    EXPECT_EQ(U32At(buffer, 16), 8u);                      // TimeOutValue, seconds
    void *pointer = nullptr;
    std::memcpy(&pointer, buffer + pointerAt, sizeof pointer);
    EXPECT_EQ(pointer, data);                            // DataBuffer
    EXPECT_EQ(U32At(buffer, senseAt), k64 ? 56u : 48u);  // SenseInfoOffset
    EXPECT_EQ(buffer[cdbAt], 0x86);                      // Cdb
    for (std::size_t i = cdbAt + 1; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 0) << i;

    request.dataIn = true;
    win32::FillPassThroughBuffer(request, buffer);
    EXPECT_EQ(buffer[8], 1);  // SCSI_IOCTL_DATA_IN
}

TEST(Win32Storage, RealCallsFindNoModuleAndLeaveNothingOpen) {
    int letters[24] = {};
    const int found = KRTGetUDiskNum(letters);
    EXPECT_GE(found, 0);
    EXPECT_LE(found, 24);
    // With a module attached this would really open it, so the failing open is tried only when the
    // search found none.
    if (found == 0) {
        DeviceHandle *handle = nullptr;
        EXPECT_EQ(link::UDiskOpen(&handle, 0, 64), -1);
        EXPECT_EQ(handle, nullptr);
    }
    EXPECT_EQ(Native().StorageDriveType("1:"), kDriveNoRootDir);
    EXPECT_EQ(Native().StorageOpen("\\\\.\\no-such-device"), kInvalidHandle);
    EXPECT_NE(LastOsError(), 0);
}

TEST(Win32Storage, TheDiskInterfaceSetEndsWithNoMoreItems) {
    Platform &system = Native();
    const OsHandle set = system.GetDeviceInterfaceSet(kDiskInterfaceClass);
    ASSERT_TRUE(IsOpen(set));
    DeviceInterface iface{};
    std::uint32_t position = 0;
    for (; system.EnumDeviceInterface(set, kDiskInterfaceClass, position, &iface) == EnumResult::Ok;
         ++position) {
        // A null buffer of size 0 asks for the length alone, which does not count the NUL.
        const int length = system.GetDeviceInterfacePath(set, iface, nullptr, 0);
        ASSERT_GT(length, 0);
        // For a path of 10 characters the string holds 11 'x' bytes, so a first NUL at index 10
        // proves both the terminator and the length.
        std::string path(static_cast<std::size_t>(length) + 1, 'x');
        EXPECT_EQ(system.GetDeviceInterfacePath(set, iface, path.data(), path.size()), length);
        EXPECT_EQ(path.find('\0'), static_cast<std::size_t>(length));
    }
    // Any result but Ok ends the loop, so the error code tells the end of the list from a failure.
    // It is read before the set is destroyed, as that call may change it.
    EXPECT_EQ(LastOsError(), 259);  // ERROR_NO_MORE_ITEMS
    EXPECT_TRUE(system.DestroyDeviceInterfaceSet(set));
}

}  // namespace
}  // namespace krt::platform
