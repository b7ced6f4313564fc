/* SPDX-License-Identifier: MIT */
// A serial handle on the recording fake platform, with a scripted module behind it: each
// command frame the host writes is answered by the next queued reply (or by silence), and
// every frame written is kept, so a test can compare the exact bodies on the wire.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "fake_module.h"
#include "platform/fake/fake_platform.h"
#include "protocol/device_handle.h"
#include "settings/process_values.h"

namespace krt::test {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;

// One command as a test calls it.
using Call = std::function<int(DeviceHandle *)>;

// A command and the bodies it must send, in order, under an instruction-code offset.
struct WireCase {
    const char *name;
    Call call;
    std::uint8_t offset;
    std::vector<Bytes> bodies;
};

// Bytes of `count` copies of `value`, after `head`.
inline Bytes Fill(Bytes head, std::size_t count, std::uint8_t value) {
    head.insert(head.end(), count, value);
    return head;
}

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProcessValues();
        handle_ = protocol::NewDeviceHandle(DEVICE_COM, 32);
        ASSERT_NE(handle_, nullptr);
        handle_->hDevice = reinterpret_cast<platform::OsHandle>(0x42);
    }

    void TearDown() override {
        protocol::CloseDevice(handle_);
        ResetProcessValues();
    }

    void SetOffset(std::uint8_t offset) { protocol::SetCodeOffset(handle_, offset); }

    // A script that starts after every earlier reply was given starts on a line in step:
    // these tests are about what a command makes of its own reply. What a failed exchange
    // leaves for the next command is tested against the simulator (in_step_test.cpp).
    void InStep() {
        if (module_.Pending() != 0) return;
        handle_->outOfStep = false;
        handle_->owedProbes = 0;
    }
    void Answer(std::uint8_t code, const Bytes &data = {}) {
        InStep();
        module_.Queue(AckFrame(code, data));
    }
    void AnswerFrame(Bytes frame) {
        InStep();
        module_.Queue(std::move(frame));
    }
    void Silence() {
        InStep();
        module_.Queue({});
    }
    // The answer to the probe that brings the line back in step after a failed exchange
    // (a template count).
    static Bytes ProbeAnswer() { return AckFrame(0, {0x00, 0x00}); }

    // The body (identifier, length field, payload) of every frame the host wrote, each
    // checked for header, address and checksum on the way.
    // Runs each case against a module that answers every command with success and
    // `ackData`, and compares the bodies the case sent with its own.
    template <std::size_t N>
    void ExpectBodies(const WireCase (&cases)[N], const Bytes &ackData) {
        for (const WireCase &c : cases) {
            SetOffset(c.offset);
            const std::size_t before = module_.frames().size();
            for (std::size_t i = 0; i < c.bodies.size(); ++i) Answer(0, ackData);
            EXPECT_EQ(c.call(handle_), 0) << c.name;
            const std::vector<Bytes> sent = Sent();
            ASSERT_EQ(sent.size(), before + c.bodies.size()) << c.name;
            EXPECT_EQ(
                std::vector<Bytes>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
                c.bodies)
                << c.name;
        }
    }

    std::vector<Bytes> Sent() const {
        std::vector<Bytes> bodies;
        for (const Bytes &frame : module_.frames()) {
            EXPECT_GE(frame.size(), 11u);
            if (frame.size() < 11) continue;
            EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6),
                      (Bytes{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
            unsigned sum = 0;
            for (std::size_t i = 6; i + 2 < frame.size(); ++i) sum += frame[i];
            EXPECT_EQ(frame[frame.size() - 2] * 256u + frame.back(), sum & 0xFFFF);
            bodies.emplace_back(frame.begin() + 6, frame.end() - 2);
        }
        return bodies;
    }

    // The instruction codes of every frame written, in order.
    Bytes SentCodes() const {
        Bytes codes;
        for (const Bytes &body : Sent()) codes.push_back(body.size() > 3 ? body[3] : 0);
        return codes;
    }

    platform::ScopedFake scoped_;
    platform::FakePlatform &fake_ = scoped_.fake;
    FakeModule module_{fake_};
    DeviceHandle *handle_ = nullptr;
};

}  // namespace krt::test
