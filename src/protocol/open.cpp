// SPDX-License-Identifier: MIT
#include "protocol/open.h"

#include <array>

#include "protocol/exchange.h"
#include "protocol/in_step.h"
#include "protocol/link_operations.h"
#include "settings/process_values.h"

namespace krt::protocol {
namespace {

inline constexpr std::uint32_t kOpenAddress = 0xFFFFFFFF;
inline constexpr std::uint8_t kSecondAttemptOffset = 0x30;
inline constexpr int kLargestPacketSizeCode = 3;  // 256-byte data packets

// A password exchange that received a frame: the module's code, or -3 for a frame that was
// not an acknowledgement. -1 and -2 mean nothing came back.
bool GotReply(int result) {
    return result != -1 && result != -2;
}

}  // namespace

int OpenAttempt(DeviceHandle **handleOut, int deviceType, int comPort, int baudMultiplier,
                int packetSizeCode, int deviceIndex, std::uint8_t codeOffset) {
    *handleOut = nullptr;
    const int packetSize = (1 << packetSizeCode) << 5;
    const link::Operations *link = link::LinkFor(deviceType);
    if (link == nullptr) {
        platform::SetLastLibraryError(platform::kInvalidArgumentCode,
                                      "the device type is none of DEVICE_USB (0), DEVICE_COM (1) "
                                      "and DEVICE_UDISK (2): nothing was opened (no error of "
                                      "the system)");
        return -1;
    }
    link::OpenRequest request;
    request.comPort = comPort;
    request.baudMultiplier = baudMultiplier;
    request.deviceIndex = deviceIndex;
    request.packetSize = packetSize;
    const int opened = link->open(handleOut, request);
    // A record stored by a failed link open belongs to the caller too: it carries the
    // offset of the attempt that made it.
    SetCodeOffset(*handleOut, codeOffset);
    if (opened != 0) return opened;
    // A serial line may still carry what the module sends for a process that ended during a
    // call (the rest of an upload, a late reply): the password check must get its own answer,
    // so the line is brought in step first, within the check's own wait. Raw links move whole
    // transfers the new open reads afresh.
    if (link->readData == nullptr) {
        const int inStep = BringInStep(*handleOut, kOpenAddress, kPasswordWait);
        if (inStep != 0) return inStep;
    }
    // The exchange writes the offset into byte 0 of the copy, never into the setting.
    std::array<std::uint8_t, 4> password = Process().openPassword;
    return VerifyPassword(*handleOut, kOpenAddress, password.data());
}

int OpenDevice(DeviceHandle **handleOut, int deviceType, int comPort, int baudMultiplier,
               int packetSizeCode, int deviceIndex) {
    // Every link open stores its record through handleOut, and only codes 0..3 give data
    // packets that fit in a frame (larger or negative shifts would be meaningless).
    if (handleOut == nullptr) return KRT_ERR_PARAMETER;
    if (packetSizeCode < 0 || packetSizeCode > kLargestPacketSizeCode) return KRT_ERR_PARAMETER;

    const int first =
        OpenAttempt(handleOut, deviceType, comPort, baudMultiplier, packetSizeCode, deviceIndex, 0);
    if (first == 0) return 0;
    if (*handleOut != nullptr) {
        CloseDevice(*handleOut);
        *handleOut = nullptr;
    }
    const int second = OpenAttempt(handleOut, deviceType, comPort, baudMultiplier, packetSizeCode,
                                   deviceIndex, kSecondAttemptOffset);
    if (second == -2 && GotReply(first)) return first;
    return second;
}

int VerifyPassword(DeviceHandle *handle, std::uint32_t address, std::uint8_t *password) {
    // The exchange reads four bytes from the password and writes byte 0 back.
    if (password == nullptr) return KRT_ERR_PARAMETER;
    Reply reply;
    const int result =
        RunCommand(handle, address, Instruction::VfyPwd, Params{}.Bytes(password, 4), reply);
    if (reply.received) password[0] = GetCodeOffset(handle);
    return result;
}

}  // namespace krt::protocol
