// SPDX-License-Identifier: MIT
// The serial link on the real Win32 serial API (wine's, on a pseudo-terminal served by
// krt-sim): what the open leaves in the port, the byte time-out it relies on, and the COM port
// map.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krt.h"
#include "platform/platform.h"
#include "protocol/device_handle.h"
#include "sim_harness.h"

namespace krt::test {
namespace {

// What an open sends: the template count that brings the line in step, then the password
// check.
const std::vector<std::uint8_t> kOpenFrames{
    0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x1D, 0x00, 0x21, 0xEF, 0x01,
    0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x07, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1B};

class Win32Serial : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = SimHarness::Start();
        ASSERT_NE(sim_, nullptr) << "cannot start the simulator";
        portName_ = "\\\\.\\COM" + std::to_string(sim_->ComPort());
    }

    void TearDown() override {
        if (handle_ != nullptr) KRTCloseDeviceEx(handle_);
        for (int port = 1; port <= 16; ++port) KRTSetComPortName(port, nullptr);
    }

    HANDLE OpenPortHere() {
        return CreateFileA(portName_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }

    std::unique_ptr<SimHarness> sim_;
    std::string portName_;
    DeviceHandle *handle_ = nullptr;
};

TEST_F(Win32Serial, OpenSetsBaudByteSizeParityAndStopBitsAndKeepsTheRestOfThePortState) {
    // Leave the port in a state unlike the link's, with characters the link does not set.
    HANDLE port = OpenPortHere();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB before{};
    before.DCBlength = sizeof before;
    ASSERT_TRUE(GetCommState(port, &before));
    before.BaudRate = CBR_19200;
    before.ByteSize = 7;
    before.Parity = EVENPARITY;
    before.StopBits = ONESTOPBIT;
    before.XonChar = 0x21;
    before.XoffChar = 0x22;
    ASSERT_TRUE(SetCommState(port, &before));
    ASSERT_TRUE(GetCommState(port, &before));
    CloseHandle(port);

    ASSERT_EQ(KRTOpenDeviceEx(&handle_, DEVICE_COM, sim_->ComPort(), 12, 2, 0), 0);
    ASSERT_NE(handle_, nullptr);
    DCB after{};
    after.DCBlength = sizeof after;
    ASSERT_TRUE(GetCommState(handle_->hDevice, &after));
    EXPECT_EQ(after.BaudRate, 115200u);
    EXPECT_EQ(after.ByteSize, 8);
    EXPECT_EQ(after.Parity, NOPARITY);
    EXPECT_EQ(after.StopBits, TWOSTOPBITS);
    EXPECT_EQ(after.XonChar, before.XonChar);
    EXPECT_EQ(after.XoffChar, before.XoffChar);
    EXPECT_EQ(after.fBinary, before.fBinary);
    EXPECT_EQ(after.fOutX, before.fOutX);
    EXPECT_EQ(after.fInX, before.fInX);
    EXPECT_EQ(after.fRtsControl, before.fRtsControl);
}

TEST_F(Win32Serial, OpenSetsTheTwoByteTimeoutsAndKeepsTheOthers) {
    HANDLE port = OpenPortHere();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS fresh{};
    ASSERT_TRUE(GetCommTimeouts(port, &fresh));
    CloseHandle(port);

    ASSERT_EQ(KRTOpenDeviceEx(&handle_, DEVICE_COM, sim_->ComPort(), 12, 2, 0), 0);
    COMMTIMEOUTS t{};
    ASSERT_TRUE(GetCommTimeouts(handle_->hDevice, &t));
    EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 100u);
    EXPECT_EQ(t.WriteTotalTimeoutConstant, 100u);
    EXPECT_EQ(t.ReadIntervalTimeout, fresh.ReadIntervalTimeout);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, fresh.ReadTotalTimeoutConstant);
    EXPECT_EQ(t.WriteTotalTimeoutMultiplier, fresh.WriteTotalTimeoutMultiplier);
}

// The receive measures its waits in read attempts: a one-byte read on a quiet line must give
// up after about 100 ms, neither at once (the wait would spin) nor never.
TEST_F(Win32Serial, AOneByteReadOnAQuietLineGivesUpAfterAbout100Ms) {
    ASSERT_EQ(KRTOpenDeviceEx(&handle_, DEVICE_COM, sim_->ComPort(), 12, 2, 0), 0);
    platform::Platform &os = platform::Native();
    for (int i = 0; i < 3; ++i) {
        std::uint8_t byte = 0xAA;
        std::uint32_t count = 7;
        const DWORD start = GetTickCount();
        EXPECT_TRUE(os.SerialReadByte(handle_->hDevice, &byte, &count));
        const DWORD elapsed = GetTickCount() - start;
        EXPECT_EQ(count, 0u);
        EXPECT_GE(elapsed, 80u);
        EXPECT_LT(elapsed, 400u);
    }
}

TEST_F(Win32Serial, AMappedPathIsOpenedInPlaceOfTheSystemName) {
    // COM3 is not the simulator's port; mapped to it, it opens the simulator.
    ASSERT_EQ(KRTSetComPortName(3, portName_.c_str()), 0);
    ASSERT_EQ(KRTOpenDeviceEx(&handle_, DEVICE_COM, 3, 12, 2, 0), 0);
    EXPECT_EQ(sim_->RawReceived(), kOpenFrames);
    ASSERT_EQ(KRTCloseDeviceEx(handle_), 0);
    handle_ = nullptr;

    // Back to the system name, the simulator is no longer reached.
    ASSERT_EQ(KRTSetComPortName(3, nullptr), 0);
    sim_->ClearRecords();
    EXPECT_NE(KRTOpenDeviceEx(&handle_, DEVICE_COM, 3, 12, 2, 0), 0);
    EXPECT_TRUE(sim_->RawReceived().empty());
}

}  // namespace
}  // namespace krt::test
