// SPDX-License-Identifier: MIT
// One module session over each of the two links whose data moves raw, the USB bulk link (the
// fake driver) and the mass-storage link (the fake SCSI disk behind E:), both wired in-process
// to the simulator's module: enrolment and identification, and templates, the information page
// and images that go down and come back up with no byte changed. What only one link does is
// tested beside it, in usb_sim_test.cpp and udisk_sim_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "krt.h"
#include "module.h"
#include "platform/fake/fake_platform.h"
#include "raw_link_session.h"
#include "settings/process_values.h"
#include "udisk_sim_disk.h"
#include "usb_sim_driver.h"

namespace krt::test {
namespace {

using namespace raw_link;

struct UsbLink {
    UsbLink(platform::FakePlatform &fake, sim::Module &module)
        : fake_(fake), driver_(fake, module) {}
    // The control requests' event, which the library makes when it is loaded.
    void Prepare() { Process().usbIoEvent = fake_.NewEvent(); }
    void Finish() { Process().usbIoEvent = nullptr; }
    static int Open(DeviceHandle **handle) {
        return KRTOpenDeviceEx(handle, DEVICE_USB, 0, 0, 2, 0);
    }

    platform::FakePlatform &fake_;
    UsbSimDriver driver_;
};

struct UDiskLink {
    UDiskLink(platform::FakePlatform &fake, sim::Module &module)
        : disk_(fake, module, 'E', "disk-E") {}
    void Prepare() {}
    void Finish() {}
    static int Open(DeviceHandle **handle) {
        return KRTOpenDeviceEx(handle, DEVICE_UDISK, 0, 0, 2, 0);
    }

    UDiskSimDisk disk_;
};

template <typename Link>
class RawLinkSession : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProcessValues();
        link_.Prepare();
        ASSERT_EQ(Link::Open(&handle_), 0);
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(KRTCloseDeviceEx(handle_), 0);
        }
        EXPECT_EQ(fake_.OpenHandles(), 0);        // every file the open made was closed
        EXPECT_EQ(fake_.handles.strayCloses, 0);  // and none twice
        link_.Finish();
        ResetProcessValues();
    }

    platform::ScopedFake scoped_;
    platform::FakePlatform &fake_ = scoped_.fake;
    sim::Module module_;
    Link link_{fake_, module_};
    DeviceHandle *handle_ = nullptr;
};

struct LinkNames {
    template <typename Link>
    static std::string GetName(int) {
        return std::is_same_v<Link, UsbLink> ? "Usb" : "UDisk";
    }
};
using RawLinks = ::testing::Types<UsbLink, UDiskLink>;
TYPED_TEST_SUITE(RawLinkSession, RawLinks, LinkNames);

TYPED_TEST(RawLinkSession, EnrolAndIdentify) {
    ExpectEnrolAndIdentify(this->handle_, this->module_);
}

TYPED_TEST(RawLinkSession, TemplatesGoDownAndComeBackUnchanged) {
    ExpectTemplateRoundTrips(this->handle_, 100);
}

TYPED_TEST(RawLinkSession, TheInformationPageComesUpWhole) {
    Bytes page(512, 0xCC);
    ASSERT_EQ(KRTReadInfPage(this->handle_, kAddress, page.data()), 0);
    EXPECT_EQ(page, this->module_.InfoPage());
}

TYPED_TEST(RawLinkSession, ImagesGoDownAndComeBackUnchanged) {
    ExpectImageRoundTrips(this->handle_, this->module_, 10);
}

}  // namespace
}  // namespace krt::test
