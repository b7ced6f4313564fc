// A simulated fingerprint module: it takes host frames and answers as a module would. It is a
// peer of the library, not a mock of it: it knows the instruction codes and replies, nothing of
// the library's code. Transport-independent; PtyServer serves it over a pseudo-terminal.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "frame_codec.h"

namespace krt::sim {

enum class CodeSet {
    Base,    // answers the base instruction codes
    Plus30,  // answers the base codes plus 0x30
};

struct ModuleOptions {
    std::array<std::uint8_t, 4> password{0, 0, 0, 0};
    CodeSet codeSet = CodeSet::Base;
    // The finger on the sensor: 0 for none, otherwise a finger id that selects a
    // deterministic synthetic image.
    int finger = 1;
};

// Confirmation codes the module answers with.
inline constexpr std::uint8_t kOk = 0x00;
inline constexpr std::uint8_t kPacketError = 0x01;
inline constexpr std::uint8_t kNoFinger = 0x02;
inline constexpr std::uint8_t kWrongPassword = 0x13;

class Module {
public:
    explicit Module(ModuleOptions options = {});

    // Answers one host frame: the frames to send back, in order (none for a command the
    // module's code set does not know, or for a data packet).
    std::vector<std::vector<std::uint8_t>> Handle(const Frame &frame);

    ModuleOptions &options() { return options_; }
    const std::vector<Frame> &received() const { return received_; }
    std::uint8_t lastCode() const { return lastCode_; }

private:
    std::vector<std::uint8_t> Ack(std::uint8_t code, const std::vector<std::uint8_t> &data = {});

    ModuleOptions options_;
    std::vector<Frame> received_;
    std::uint32_t replyAddress_ = 0xFFFFFFFF;
    std::uint8_t lastCode_ = 0;
    bool imageCaptured_ = false;
};

}  // namespace krt::sim
