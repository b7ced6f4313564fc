// SPDX-License-Identifier: MIT
// The resources of the Windows binaries as Explorer and the loader read them from the built
// files: every one's VERSIONINFO carries the project version, the company, the copyright and
// the product name; the programs carry an application manifest that runs them asInvoker.
#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "krt_version.h"

namespace {

// One file to check. The program flag selects both the file type expected in the version resource
// and whether a manifest must be there or must be absent.
struct Binary {
    const char *path;
    const char *fileName;
    bool program;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Binary.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const Binary &binary, std::ostream *out) {
    *out << binary.fileName;
}

// The files, as the build names them (a path wine maps to its Z: drive).
const Binary kBinaries[] = {
    {KRT_TEST_DLL, "krt.dll", false},
#ifdef KRT_TEST_CLI
    {KRT_TEST_CLI, "krt.exe", true},
#endif
#ifdef KRT_TEST_SHOW
    {KRT_TEST_SHOW, "krt-show.exe", true},
#endif
    {KRT_TEST_SIM, "krt-sim.exe", true},
};

// Runs once for each row of kBinaries and reads the version block straight from the file, without
// loading it as a module.
class Resources : public ::testing::TestWithParam<Binary> {
protected:
    void SetUp() override {
        // The path must be absolute and have no drive letter of its own: "/build/krt.dll" becomes
        // "Z:/build/krt.dll".
        path_ = std::string("Z:") + GetParam().path;
        const DWORD size = GetFileVersionInfoSizeA(path_.c_str(), nullptr);
        ASSERT_GT(size, 0u) << path_ << ": no version resource";
        data_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoA(path_.c_str(), 0, size, data_.data()));
    }

    // The result is a copy, independent of data_. Absent and empty strings both come back as
    // "(none)", which the FileDescription check relies on.
    std::string String(const char *name) {
        void *value = nullptr;
        UINT length = 0;
        const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
        if (!VerQueryValueA(data_.data(), key.c_str(), &value, &length) || length == 0)
            return "(none)";
        return static_cast<const char *>(value);
    }

    std::string path_;
    std::vector<char> data_;
};

TEST_P(Resources, VersionInfoNamesTheProductItsMakerAndItsVersion) {
    void *value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(data_.data(), "\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(value);
    EXPECT_EQ(fixed->dwFileVersionMS, (KRT_VERSION_MAJOR << 16u) | KRT_VERSION_MINOR);
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(KRT_VERSION_PATCH) << 16u);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(GetParam().program ? VFT_APP : VFT_DLL));

    EXPECT_EQ(String("FileVersion"), KRT_VERSION_STRING);
    EXPECT_EQ(String("ProductVersion"), KRT_VERSION_STRING);
    EXPECT_EQ(String("ProductName"), "krt");
    EXPECT_EQ(String("CompanyName"), "The krt developers");
    EXPECT_EQ(String("LegalCopyright"), "Copyright (c) 2026 The krt developers. MIT License.");
    EXPECT_EQ(String("OriginalFilename"), GetParam().fileName);
    // The wording of the description is free; it only has to be there.
    EXPECT_NE(String("FileDescription"), "(none)");
}

// The manifest the loader reads: resource 1 of type RT_MANIFEST in a program.
TEST_P(Resources, ProgramsRunAsTheirCaller) {
    // Opened as a data file, the binary is mapped without running its entry point or resolving its
    // imports, which is enough for the resource functions and works for programs as well as the
    // DLL.
    const HMODULE file = LoadLibraryExA(path_.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(file, nullptr) << path_;
    // 24 is the number of RT_MANIFEST. The A form of the macro fits FindResourceA whether or not
    // UNICODE is defined.
    const HRSRC resource = FindResourceA(file, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24));
    if (!GetParam().program) {
        EXPECT_EQ(resource, nullptr) << "a DLL's manifest would be its own activation context";
    } else {
        ASSERT_NE(resource, nullptr) << path_ << ": no application manifest";
        const HGLOBAL loaded = LoadResource(file, resource);
        ASSERT_NE(loaded, nullptr);
        // Resource data has no terminating null, so the length has to come from SizeofResource.
        const std::string manifest(static_cast<const char *>(LockResource(loaded)),
                                   SizeofResource(file, resource));
        // A plain text search: other spacing or another order of the attributes in the manifest
        // would fail it, even with the same meaning.
        EXPECT_NE(
            manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"),
            std::string::npos)
            << manifest;
        // An activeCodePage element could change the process's ANSI code page, and with it how the
        // A functions read their strings.
        EXPECT_EQ(manifest.find("activeCodePage"), std::string::npos) << manifest;
    }
    FreeLibrary(file);
}

INSTANTIATE_TEST_SUITE_P(Binaries, Resources, ::testing::ValuesIn(kBinaries),
                         [](const ::testing::TestParamInfo<Binary> &param) {
                             // GoogleTest does not accept dots or dashes in a parameter name, so
                             // only letters and digits are kept: "krt-show.exe" becomes
                             // "krtshowexe". The names left over must still differ from one
                             // another.
                             std::string name;
                             for (const char c : std::string(param.param.fileName))
                                 if (std::isalnum(static_cast<unsigned char>(c)) != 0) name += c;
                             return name;
                         });

}  // namespace
