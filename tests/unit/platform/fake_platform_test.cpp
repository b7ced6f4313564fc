// SPDX-License-Identifier: MIT
// The recording fake's own bookkeeping, which the leak checks of the link and integration
// tests rely on: open handles are known by identity, so a handle closed twice does not make
// up for another that was never closed.
#include <gtest/gtest.h>

#include "platform/fake/fake_platform.h"

namespace krt::platform {
namespace {

TEST(FakePlatformHandles, ADoubleCloseDoesNotHideALeak) {
    ScopedFake scoped;
    FakePlatform &fake = scoped.fake;
    fake.storage.AddVolume('E');
    const OsHandle port = fake.SerialOpen("COM3");
    const OsHandle volume = fake.StorageOpen("\\\\.\\E:");
    fake.interfaces.resize(1);
    const OsHandle file = fake.OpenDeviceFile("\\\\?\\usb#krt");
    EXPECT_EQ(fake.OpenHandles(), 3);

    EXPECT_TRUE(fake.CloseHandle(port));
    EXPECT_FALSE(fake.CloseHandle(port));  // closed twice: the volume is still open
    EXPECT_EQ(fake.OpenHandles(), 2);
    EXPECT_EQ(fake.handles.strayCloses, 1);
    EXPECT_FALSE(fake.CloseHandle(reinterpret_cast<OsHandle>(0x4242)));  // never handed out
    EXPECT_EQ(fake.handles.strayCloses, 2);

    EXPECT_TRUE(fake.CloseHandle(volume));
    EXPECT_TRUE(fake.CloseHandle(file));
    EXPECT_EQ(fake.OpenHandles(), 0);
    // Events are the driver fake's own and not among the open handles.
    EXPECT_TRUE(fake.CloseHandle(fake.NewEvent()));
    EXPECT_EQ(fake.handles.strayCloses, 2);
}

}  // namespace
}  // namespace krt::platform
