#include "module.h"

namespace krt::sim {
namespace {

inline constexpr std::uint8_t kPidCommand = 0x01;
inline constexpr std::uint8_t kPidAck = 0x07;

// Base instruction codes the module knows.
inline constexpr std::uint8_t kGetImage = 0x01;
inline constexpr std::uint8_t kVfyPwd = 0x13;

}  // namespace

Module::Module(ModuleOptions options) : options_(options) {}

std::vector<std::uint8_t> Module::Ack(std::uint8_t code, const std::vector<std::uint8_t> &data) {
    std::vector<std::uint8_t> payload{code};
    payload.insert(payload.end(), data.begin(), data.end());
    return EncodeFrame(replyAddress_, kPidAck, payload);
}

std::vector<std::vector<std::uint8_t>> Module::Handle(const Frame &frame) {
    received_.push_back(frame);
    if (frame.pid != kPidCommand || frame.payload.empty()) return {};
    replyAddress_ = frame.address;
    const std::uint8_t offset = options_.codeSet == CodeSet::Plus30 ? 0x30 : 0x00;
    const auto code = static_cast<std::uint8_t>(frame.payload[0] - offset);
    lastCode_ = frame.payload[0];
    const std::vector<std::uint8_t> params(frame.payload.begin() + 1, frame.payload.end());

    switch (code) {
        case kGetImage:
            if (params.size() != 0) return {Ack(kPacketError)};
            if (options_.finger == 0) return {Ack(kNoFinger)};
            imageCaptured_ = true;
            return {Ack(kOk)};
        case kVfyPwd: {
            if (params.size() != 4) return {Ack(kPacketError)};
            const bool match =
                params[0] == options_.password[0] && params[1] == options_.password[1] &&
                params[2] == options_.password[2] && params[3] == options_.password[3];
            return {Ack(match ? kOk : kWrongPassword)};
        }
        default:
            // A code outside the module's set: a real module stays silent.
            return {};
    }
}

}  // namespace krt::sim
