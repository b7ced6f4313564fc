// SPDX-License-Identifier: MIT
// Several modules over TCP from one process, one thread each, at the same time: every
// command of every thread succeeds. Small enough for every run and for ThreadSanitizer; the
// benchmark krt-bench-net-scale drives 64.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krt.h"
#include "tcp_server.h"

namespace krt::test {
namespace {

inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;

// Enrolment and identification `loops` times; the first failing command's result, or 0.
int EnrolAndIdentify(DeviceHandle *handle, int index, int loops) {
    for (int loop = 0; loop < loops; ++loop) {
        for (int buffer = 1; buffer <= 2; ++buffer) {
            if (const int r = KRTGetImage(handle, kAddress); r != 0) return r;
            if (const int r = KRTGenChar(handle, kAddress, buffer); r != 0) return r;
        }
        if (const int r = KRTRegModule(handle, kAddress); r != 0) return r;
        const int page = index * 10 + loop;
        if (const int r = KRTStoreChar(handle, kAddress, 1, page); r != 0) return r;
        if (const int r = KRTGetImage(handle, kAddress); r != 0) return r;
        if (const int r = KRTGenChar(handle, kAddress, 1); r != 0) return r;
        int found = -1;
        int score = -1;
        if (const int r = KRTSearch(handle, kAddress, 1, 0, 1000, &found, &score); r != 0) return r;
    }
    return 0;
}

TEST(NetworkThreads, ModulesOnTheirOwnThreadsAllSucceed) {
    constexpr int kModules = 8;
    std::vector<std::unique_ptr<sim::TcpServer>> servers;
    std::vector<DeviceHandle *> handles;
    for (int i = 0; i < kModules; ++i) {
        sim::TcpServerOptions options;
        options.rfc2217 = i % 2 == 1;
        servers.push_back(std::make_unique<sim::TcpServer>(sim::ModuleOptions{}, options));
        ASSERT_TRUE(servers.back()->Start());
        // The port map is read by the open alone: one number serves every module in turn.
        ASSERT_EQ(KRTSetComPortName(1, servers.back()->Url().c_str()), 0);
        DeviceHandle *handle = nullptr;
        ASSERT_EQ(KRTOpenDeviceEx(&handle, DEVICE_COM, 1, 12, 2, 0), 0) << i;
        handles.push_back(handle);
    }
    KRTSetComPortName(1, nullptr);
    std::vector<int> results(kModules, -100);
    std::vector<std::thread> threads;
    for (int i = 0; i < kModules; ++i)
        threads.emplace_back([&, i] {
            results[static_cast<std::size_t>(i)] =
                EnrolAndIdentify(handles[static_cast<std::size_t>(i)], i, 5);
        });
    for (std::thread &t : threads) t.join();
    for (int i = 0; i < kModules; ++i) EXPECT_EQ(results[static_cast<std::size_t>(i)], 0) << i;
    for (DeviceHandle *handle : handles) EXPECT_EQ(KRTCloseDeviceEx(handle), 0);
}

}  // namespace
}  // namespace krt::test
