// SPDX-License-Identifier: MIT
// KRTCancel before any handle was opened, as a Ctrl-C handler installed at start-up may call
// it: it must touch only static storage (no allocation, no guard of a function's static), so
// that it is safe in a signal handler from the first call. Its own program, so that nothing
// opened a handle before.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <new>

#include "krt.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

void *operator new(std::size_t size) {
    g_allocations.fetch_add(1);
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept {
    std::free(p);
}

namespace {

std::atomic<long> g_inHandler{-1};
std::atomic<int> g_handlerResult{0};
int g_target = 0;

extern "C" void CancelOnSignal(int) {
    const long before = g_allocations.load();
    g_handlerResult = KRTCancel(reinterpret_cast<DeviceHandle *>(&g_target));
    g_inHandler = g_allocations.load() - before;
}

TEST(CancelBeforeAnyOpen, AllocatesNothingAndAnswersMinusOne) {
    const long before = g_allocations.load();
    const int stray = KRTCancel(reinterpret_cast<DeviceHandle *>(&g_target));
    const int none = KRTCancel(nullptr);
    const long allocated = g_allocations.load() - before;
    EXPECT_EQ(stray, KRT_ERR_SEND);
    EXPECT_EQ(none, KRT_ERR_SEND);
    EXPECT_EQ(allocated, 0);

    std::signal(SIGINT, CancelOnSignal);
    std::raise(SIGINT);
    std::signal(SIGINT, SIG_DFL);
    EXPECT_EQ(g_handlerResult.load(), KRT_ERR_SEND);
    EXPECT_EQ(g_inHandler.load(), 0);
}

}  // namespace
