/* SPDX-License-Identifier: MIT */
// One module session through the library's public functions, shared by the end-to-end tests
// of the two links whose data moves raw (USB bulk, mass storage): each test wires its fake to
// the simulator's module, opens, and runs these. Bytes of every kind come back unchanged on
// these links, so the checks compare whole buffers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "krt.h"
#include "module.h"

namespace krt::test::raw_link {

using Bytes = std::vector<std::uint8_t>;
inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;
inline constexpr int kTemplateBytes = 512;
inline constexpr int kWidth = 256;
inline constexpr int kHeight = 288;

// Bytes that differ from seed to seed and from position to position (xorshift).
inline Bytes Pattern(std::size_t n, unsigned seed) {
    Bytes bytes(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::uint8_t &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

// The image with its rows in the opposite order.
inline Bytes RowsReversed(const Bytes &image) {
    Bytes out(image.size());
    for (int row = 0; row < kHeight; ++row)
        std::copy_n(image.begin() + (kHeight - 1 - row) * kWidth, kWidth,
                    out.begin() + row * kWidth);
    return out;
}

// Two captures of `finger` combined into a template, stored at `page`.
inline int Enrol(DeviceHandle *handle, sim::Module &module, int finger, int page) {
    module.options().finger = finger;
    for (int buffer = 1; buffer <= 2; ++buffer) {
        if (const int r = KRTGetImage(handle, kAddress); r != 0) return r;
        if (const int r = KRTGenChar(handle, kAddress, buffer); r != 0) return r;
    }
    if (const int r = KRTRegModule(handle, kAddress); r != 0) return r;
    return KRTStoreChar(handle, kAddress, 1, page);
}

// One capture of `finger` into feature buffer 1.
inline int Probe(DeviceHandle *handle, sim::Module &module, int finger) {
    module.options().finger = finger;
    if (const int r = KRTGetImage(handle, kAddress); r != 0) return r;
    return KRTGenChar(handle, kAddress, 1);
}

// Two fingers enrolled, counted and listed (a 512-byte reply), one found by a search and one
// not, and a capture without a finger.
inline void ExpectEnrolAndIdentify(DeviceHandle *handle, sim::Module &module) {
    ASSERT_EQ(KRTEmpty(handle, kAddress), 0);
    ASSERT_EQ(Enrol(handle, module, 3, 7), 0);
    ASSERT_EQ(Enrol(handle, module, 4, 300), 0);
    int count = -1;
    EXPECT_EQ(KRTTemplateNum(handle, kAddress, &count), 0);
    EXPECT_EQ(count, 2);

    unsigned char table[32] = {};
    EXPECT_EQ(KRTReadIndexTable(handle, kAddress, 0, table), 0);
    EXPECT_EQ(table[0], 1 << 7);

    ASSERT_EQ(Probe(handle, module, 4), 0);
    int page = -1;
    int score = -1;
    EXPECT_EQ(KRTSearch(handle, kAddress, 1, 0, 1000, &page, &score), 0);
    EXPECT_EQ(page, 300);
    EXPECT_GE(score, 70);
    ASSERT_EQ(Probe(handle, module, 5), 0);  // never enrolled
    EXPECT_EQ(KRTSearch(handle, kAddress, 1, 0, 1000, &page, &score), 9);

    module.options().finger = 0;
    EXPECT_EQ(KRTGetImage(handle, kAddress), 2);  // no finger on the sensor
}

// `rounds` templates down into the three feature buffers in turn and up again.
inline void ExpectTemplateRoundTrips(DeviceHandle *handle, unsigned rounds) {
    for (unsigned i = 0; i < rounds; ++i) {
        const Bytes sent = Pattern(kTemplateBytes, i);
        const int buffer = 1 + static_cast<int>(i % 3);
        ASSERT_EQ(KRTDownChar(handle, kAddress, buffer, sent.data(), kTemplateBytes), 0) << i;
        Bytes got(kTemplateBytes);
        int length = 0;
        ASSERT_EQ(KRTUpChar(handle, kAddress, buffer, got.data(), &length), 0) << i;
        ASSERT_EQ(length, kTemplateBytes) << i;
        ASSERT_EQ(got, sent) << i;
    }
}

// `rounds` images down and up again. The download sends the rows last first; the upload
// delivers the module's image buffer as it holds it, so the pair gives the rows back
// reversed, every byte whole.
inline void ExpectImageRoundTrips(DeviceHandle *handle, const sim::Module &module,
                                  unsigned rounds) {
    for (unsigned i = 0; i < rounds; ++i) {
        const Bytes sent = Pattern(kWidth * kHeight, 1000 + i);
        ASSERT_EQ(KRTDownImage(handle, kAddress, sent.data(), kWidth * kHeight), 0) << i;
        Bytes got(sent.size());
        int size = 0;
        ASSERT_EQ(KRTUpImage(handle, kAddress, got.data(), &size), 0) << i;
        ASSERT_EQ(size, kWidth * kHeight) << i;
        ASSERT_EQ(got, RowsReversed(sent)) << i;
        ASSERT_EQ(Bytes(module.image().begin(), module.image().end()), got) << i;
    }
}

}  // namespace krt::test::raw_link
