// SPDX-License-Identifier: MIT
// Library load on Windows, with the real loader: what DllMain prepares, what loading and
// unloading krt.dll cost, and the version resource the DLL carries.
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
#include "settings/process_values.h"

// Declared by hand so that the LibraryLoad tests can call the entry point as a plain function,
// with a reason and a reserved pointer of their choice and without the loader.
extern "C" int KRT_API DllMain(void *instance, unsigned long reason, void *reserved);

namespace {

// The same values as DLL_PROCESS_DETACH and DLL_PROCESS_ATTACH in the Windows headers.
inline constexpr unsigned long kProcessDetach = 0;
inline constexpr unsigned long kProcessAttach = 1;

// These tests change values that belong to the whole process, so each one has to leave them clean
// for the next.
class LibraryLoad : public ::testing::Test {
protected:
    void TearDown() override {
        // The detach comes before the reset, while usbIoEvent still holds the handle to close.
        // After the detach test it runs with usbIoEvent already null.
        DllMain(nullptr, kProcessDetach, nullptr);
        krt::ResetProcessValues();
    }
};

TEST_F(LibraryLoad, AttachSetsTheDefaultsAndCreatesAManualResetEventNotSignalled) {
    krt::ProcessValues &values = krt::Process();
    // Each value is first moved off its default, so an attach that left one alone would show:
    // templateLength must go from 768 back to 512.
    values.openPassword = {1, 2, 3, 4};
    values.templateLength = 768;
    values.imageWidth = 1;
    values.imageHeight = 2;
    values.comPortPaths[2] = "\\\\.\\COM12";

    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);

    EXPECT_EQ(values.openPassword, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(values.templateLength, 512);
    EXPECT_EQ(values.imageWidth, 256);
    EXPECT_EQ(values.imageHeight, 288);
    EXPECT_TRUE(values.comPortPaths[2].empty());

    const HANDLE event = values.usbIoEvent;
    ASSERT_NE(event, nullptr);
    // A time-out of 0 makes the wait a poll that returns at once.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);  // not signalled
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    // An auto-reset event would have been cleared by the wait before, and this one would give
    // WAIT_TIMEOUT.
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // a wait does not reset it
}

TEST_F(LibraryLoad, EachAttachMakesItsOwnUnnamedEvent) {
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    const HANDLE first = krt::Process().usbIoEvent;
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(SetEvent(first));
    // A named event would come back from the second CreateEventA, signalled.
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    const HANDLE second = krt::Process().usbIoEvent;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    // The second attach has replaced this handle in usbIoEvent, so the detach in TearDown can no
    // longer reach it.
    CloseHandle(first);
}

TEST_F(LibraryLoad, DetachByFreeLibraryClosesTheEventButProcessExitLeavesIt) {
    ASSERT_EQ(DllMain(nullptr, kProcessAttach, nullptr), 1);
    const HANDLE event = krt::Process().usbIoEvent;
    // Only the address of this variable matters. Windows passes a non-null reserved pointer when
    // the process is ending and null when FreeLibrary unloads the DLL.
    int ending = 0;
    // At process exit nothing is called into the system.
    EXPECT_EQ(DllMain(nullptr, kProcessDetach, &ending), 1);
    DWORD flags = 0;
    // GetHandleInformation serves as a probe: it succeeds while the handle is open and fails once
    // it is closed. The flags themselves are not looked at.
    EXPECT_TRUE(GetHandleInformation(event, &flags));

    EXPECT_EQ(DllMain(nullptr, kProcessDetach, nullptr), 1);
    EXPECT_EQ(krt::Process().usbIoEvent, nullptr);
    EXPECT_FALSE(GetHandleInformation(event, &flags));
}

TEST(DllLoad, RepeatedLoadsAndUnloadsLeaveNoHandleBehind) {
    // The first load settles whatever the loader keeps for a DLL it has seen.
    HMODULE dll = LoadLibraryA("krt.dll");
    ASSERT_NE(dll, nullptr) << "error " << GetLastError();
    ASSERT_TRUE(FreeLibrary(dll));

    DWORD before = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    for (int i = 0; i < 20; ++i) {
        dll = LoadLibraryA("krt.dll");
        ASSERT_NE(dll, nullptr) << i;
        ASSERT_TRUE(FreeLibrary(dll)) << i;
    }
    DWORD after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
    // The count must match exactly: one handle leaked per load would make it 20 higher.
    EXPECT_EQ(after, before);
}

// The version resource of krt.dll, read as Explorer reads it.
class VersionResource : public ::testing::Test {
protected:
    // The version functions take a file name, so the DLL is loaded to learn which file the
    // loader's search finds.
    void SetUp() override {
        dll_ = LoadLibraryA("krt.dll");
        ASSERT_NE(dll_, nullptr);
        char path[MAX_PATH];
        ASSERT_GT(GetModuleFileNameA(dll_, path, sizeof path), 0u);
        const DWORD size = GetFileVersionInfoSizeA(path, nullptr);
        ASSERT_GT(size, 0u) << "no version resource";
        data_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, data_.data()));
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, when there may be no module to
        // free.
        if (dll_ != nullptr) FreeLibrary(dll_);
    }

    // Looks the name up in the single string table 040904B0. A missing or empty string gives
    // "(none)", so a failed comparison prints something readable.
    std::string String(const char *name) {
        void *value = nullptr;
        UINT length = 0;
        const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
        if (!VerQueryValueA(data_.data(), key.c_str(), &value, &length) || length == 0)
            return "(none)";
        return static_cast<const char *>(value);
    }

    HMODULE dll_ = nullptr;
    std::vector<char> data_;
};

TEST_F(VersionResource, CarriesTheProjectVersion) {
    void *value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(data_.data(), "\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(value);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // The high word holds the major number and the low word the minor; the patch is in the high
    // word of the next field. Version 1.2.3 gives 0x00010002 and 0x00030000.
    EXPECT_EQ(fixed->dwFileVersionMS, (KRT_VERSION_MAJOR << 16u) | KRT_VERSION_MINOR);
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(KRT_VERSION_PATCH) << 16u);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

    EXPECT_EQ(String("FileVersion"), KRT_VERSION_STRING);
    EXPECT_EQ(String("ProductVersion"), KRT_VERSION_STRING);
    EXPECT_EQ(String("OriginalFilename"), "krt.dll");
}

}  // namespace
