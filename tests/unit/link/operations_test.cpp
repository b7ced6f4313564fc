// SPDX-License-Identifier: MIT
// The tables of link operations: each device type reaches its own table, and each table fills
// what every caller relies on.
#include <gtest/gtest.h>

#include "krt.h"
#include "link/operations.h"
#include "link/raw_data.h"
#include "platform/fake/fake_platform.h"
#include "protocol/device_handle.h"

namespace krt::link {
namespace {

TEST(LinkOperations, EachTypeHasATableThatFillsTheRequiredMembers) {
    struct Case {
        int type;
        const Operations *table;
        bool raw;    // a raw data phase
        bool drain;  // can be left out of step
    };
    const Case cases[] = {
        {DEVICE_USB, &kUsbLink, true, false},
        {DEVICE_COM, &kSerialLink, false, true},
        {DEVICE_UDISK, &kUDiskLink, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_EQ(LinkFor(c.type), c.table);
        EXPECT_EQ(c.table->deviceType, c.type);
        EXPECT_NE(c.table->open, nullptr);
        EXPECT_NE(c.table->send, nullptr);
        EXPECT_NE(c.table->receive, nullptr);
        EXPECT_NE(c.table->close, nullptr);
        EXPECT_EQ(c.table->drain != nullptr, c.drain);
        // The raw group is all or none.
        EXPECT_EQ(c.table->readData != nullptr, c.raw);
        EXPECT_EQ(c.table->writeData != nullptr, c.raw);
        EXPECT_EQ(c.table->readImage != nullptr, c.raw);
        EXPECT_EQ(c.table->writeImage != nullptr, c.raw);
    }
    for (int type : {-1, 3, 7}) EXPECT_EQ(LinkFor(type), nullptr) << type;
}

TEST(LinkOperations, AHandlePointsToTheTableOfItsTypeWhileItIsLive) {
    platform::ScopedFake scoped;
    for (int type : {DEVICE_USB, DEVICE_COM, DEVICE_UDISK}) {
        DeviceHandle *h = protocol::NewDeviceHandle(type, 32);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(protocol::GetLink(h), LinkFor(type));
        EXPECT_EQ(HasRawDataPhase(h), type != DEVICE_COM);
        ASSERT_EQ(protocol::CloseDevice(h), 0);
        EXPECT_EQ(protocol::GetLink(h), nullptr);
        EXPECT_FALSE(HasRawDataPhase(h));
    }
    EXPECT_EQ(protocol::GetLink(nullptr), nullptr);
    EXPECT_FALSE(HasRawDataPhase(nullptr));
}

}  // namespace
}  // namespace krt::link
