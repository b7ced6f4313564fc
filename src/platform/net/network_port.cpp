// SPDX-License-Identifier: MIT
#include "platform/net/network_port.h"

#include <cstring>

namespace krt::platform::net {
namespace {

// Splits network port names into host and port text, and runs the byte level of Telnet for RFC
// 2217 ports without touching a socket. Received bytes go through Decode, a state machine that
// passes option requests to Negotiate and finished COM port blocks to SubNegotiation. Data,
// setting requests and negotiation answers share the queue outgoing_, so they leave in the order
// they were queued. RequestSettings clears the reply flags that SubNegotiation later sets, so it
// must run before anyone waits for an acknowledgement.
constexpr const char kRawPrefix[] = "tcp://";
constexpr const char kRfc2217Prefix[] = "rfc2217://";

bool StartsWith(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The options this side turns on, for itself and for the server.
bool Supported(std::uint8_t option) {
    return option == kOptionBinary || option == kOptionSuppressGoAhead;
}

}  // namespace

bool IsNetworkName(const char *name) {
    return name != nullptr && (StartsWith(name, kRawPrefix) || StartsWith(name, kRfc2217Prefix));
}

bool ParseNetworkName(const char *name, NetworkAddress *address) {
    if (!IsNetworkName(name) || address == nullptr) return false;
    // Filled in locally, so that a false return leaves *address as it was.
    NetworkAddress parsed;
    const char *rest = name;
    if (StartsWith(name, kRawPrefix)) {
        parsed.scheme = Scheme::kRaw;
        rest += std::strlen(kRawPrefix);
    } else {
        parsed.scheme = Scheme::kRfc2217;
        rest += std::strlen(kRfc2217Prefix);
    }
    const char *colon = nullptr;
    if (*rest == '[') {
        const char *close = std::strchr(rest, ']');
        // Refuses empty brackets and a missing port. Reading close[1] stays inside the string,
        // since at worst it is the NUL. "[::1]:4000" gives host "::1" and port "4000".
        if (close == nullptr || close == rest + 1 || close[1] != ':') return false;
        parsed.host.assign(rest + 1, close);
        colon = close + 1;
    } else {
        // The last colon is taken, so "::1:4000" splits into "::1" and "4000" and is then refused
        // for the colon left in the host.
        colon = std::strrchr(rest, ':');
        if (colon == nullptr || colon == rest) return false;
        parsed.host.assign(rest, colon);
        // An IPv6 address without brackets would make the port ambiguous.
        if (parsed.host.find(':') != std::string::npos) return false;
    }
    const char *digits = colon + 1;
    const std::size_t length = std::strlen(digits);
    // Five digits hold the sum below to 99999, so it cannot overflow before the range check.
    if (length == 0 || length > 5) return false;
    unsigned long port = 0;
    for (const char *p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        port = port * 10 + static_cast<unsigned long>(*p - '0');
    }
    if (port < 1 || port > 65535) return false;
    // Keeps the digits as written, leading zeros included; the number served only for the range
    // check.
    parsed.port = digits;
    *address = std::move(parsed);
    return true;
}

void TelnetClient::Start() {
    for (const std::uint8_t option : {kOptionBinary, kOptionSuppressGoAhead}) {
        // Recorded as wanted before the server answers, so that Negotiate takes its DO or WILL as
        // the answer to this request and sends nothing back.
        us_[option] = Side::kWantYes;
        him_[option] = Side::kWantYes;
        outgoing_.insert(outgoing_.end(), {kIac, kWill, option, kIac, kDo, option});
    }
    // Offered for this side only; him_ stays kNo, so a server that offers the option itself still
    // gets a DO.
    us_[kOptionComPort] = Side::kWantYes;
    outgoing_.insert(outgoing_.end(), {kIac, kWill, kOptionComPort});
}

std::size_t TelnetClient::QueueData(std::uint8_t byte) {
    outgoing_.push_back(byte);
    if (byte != kIac) return 1;
    outgoing_.push_back(kIac);
    return 2;
}

void TelnetClient::QueueSub(std::uint8_t command, const std::uint8_t *value, std::size_t length) {
    outgoing_.insert(outgoing_.end(), {kIac, kSb, kOptionComPort, command});
    for (std::size_t i = 0; i < length; ++i) {
        outgoing_.push_back(value[i]);
        // A 0xFF inside a value would otherwise read as the start of a command: rate 65280 is 00
        // 00 FF 00 and goes out as 00 00 FF FF 00.
        if (value[i] == kIac) outgoing_.push_back(kIac);
    }
    outgoing_.insert(outgoing_.end(), {kIac, kSe});
}

void TelnetClient::RequestSettings(const SerialState &state) {
    // Only the flags are cleared. serverBaud_ keeps the earlier rate until a new reply comes, so
    // read it after SettingsAcknowledged() is true.
    baudReplied_ = stopReplied_ = false;
    // Most significant byte first: 115200 is 0x0001C200 and goes as 00 01 C2 00.
    const std::uint8_t baud[4] = {static_cast<std::uint8_t>(state.baudRate >> 24),
                                  static_cast<std::uint8_t>(state.baudRate >> 16),
                                  static_cast<std::uint8_t>(state.baudRate >> 8),
                                  static_cast<std::uint8_t>(state.baudRate)};
    QueueSub(kSetBaudRate, baud, sizeof baud);
    const std::uint8_t dataSize = state.byteSize;
    QueueSub(kSetDataSize, &dataSize, 1);
    // The option numbers parity none, odd, even as 1, 2, 3, and one, two, one and a half stop
    // bits as 1, 2, 3; a DCB numbers them from 0 and puts one and a half before two.
    const std::uint8_t parity = static_cast<std::uint8_t>(state.parity + 1);
    QueueSub(kSetParity, &parity, 1);
    const std::uint8_t stop = state.stopBits == 2 ? 2 : (state.stopBits == 1 ? 3 : 1);
    QueueSub(kSetStopSize, &stop, 1);
}

void TelnetClient::RequestPurgeReceive() {
    const std::uint8_t value = kPurgeReceiveBuffer;
    QueueSub(kPurgeData, &value, 1);
}

std::size_t TelnetClient::Decode(std::uint8_t *bytes, std::size_t count) {
    // Never runs ahead of i, so writing in place cannot overwrite a byte not yet read: 41 FF FF 42
    // becomes 41 FF 42 and 3 is returned.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        switch (state_) {
            case State::kData:
                if (b == kIac)
                    state_ = State::kCommand;
                else
                    bytes[kept++] = b;
                break;
            case State::kCommand:
                if (b == kIac) {
                    bytes[kept++] = kIac;
                    state_ = State::kData;
                } else if (b >= kWill && b <= kDont) {
                    // WILL, WONT, DO and DONT are 251 to 254, hence the range test. The verb is
                    // kept in a member because its option byte may arrive in the next call.
                    verb_ = b;
                    state_ = State::kOption;
                } else if (b == kSb) {
                    subLength_ = 0;
                    state_ = State::kSub;
                } else {
                    state_ = State::kData;  // NOP, go-ahead and the other one-byte commands
                }
                break;
            case State::kOption:
                Negotiate(verb_, b);
                state_ = State::kData;
                break;
            case State::kSub:
                // Bytes beyond the buffer are dropped, but the state holds until IAC SE, so the
                // tail of a long block never passes as data.
                if (b == kIac)
                    state_ = State::kSubCommand;
                else if (subLength_ < sizeof sub_)
                    sub_[subLength_++] = b;
                break;
            case State::kSubCommand:
                if (b == kSe) {
                    SubNegotiation();
                    state_ = State::kData;
                } else {
                    // IAC IAC inside a subnegotiation is one 0xFF of its value; any other
                    // command there is a protocol error, taken as data of the value as well.
                    if (subLength_ < sizeof sub_) sub_[subLength_++] = b;
                    state_ = State::kSub;
                }
                break;
        }
    }
    return kept;
}

void TelnetClient::Command(std::uint8_t verb, std::uint8_t option) {
    outgoing_.insert(outgoing_.end(), {kIac, verb, option});
}

// Answers a request only when it changes an option's state, so that two sides never answer
// each other's answers for ever, and refuses an option once: a server that asks again for
// what it was refused is not answered again.
void TelnetClient::Negotiate(std::uint8_t verb, std::uint8_t option) {
    const bool ours = option == kOptionComPort || Supported(option);
    switch (verb) {
        case kDo:
            if (!ours) {
                if (!refusedUs_[option]) Command(kWont, option);
                refusedUs_[option] = true;
            } else if (us_[option] != Side::kYes) {
                if (us_[option] == Side::kNo) Command(kWill, option);
                us_[option] = Side::kYes;
            }
            break;
        case kDont:
            if (option == kOptionComPort) comPortRefused_ = true;
            if (us_[option] == Side::kYes) Command(kWont, option);
            us_[option] = Side::kNo;
            break;
        case kWill:
            // Some servers offer COM port control from their side as well (pyserial's does,
            // and waits for the answer): agreed, it changes nothing here.
            if (!ours) {
                if (!refusedHim_[option]) Command(kDont, option);
                refusedHim_[option] = true;
            } else if (him_[option] != Side::kYes) {
                if (him_[option] == Side::kNo) Command(kDo, option);
                him_[option] = Side::kYes;
            }
            break;
        case kWont:
            if (him_[option] == Side::kYes) Command(kDont, option);
            him_[option] = Side::kNo;
            break;
        default:
            break;
    }
}

void TelnetClient::SubNegotiation() {
    // The length check also keeps the subtraction below from wrapping around.
    if (subLength_ < 2 || sub_[0] != kOptionComPort) return;
    const std::uint8_t command = sub_[1];
    const std::uint8_t *value = sub_ + 2;
    const std::size_t length = subLength_ - 2;
    // A rate reply shorter than four bytes is ignored, so the settings stay unacknowledged.
    if (command == kServerReply + kSetBaudRate && length >= 4) {
        serverBaud_ = static_cast<std::uint32_t>(value[0]) << 24 |
                      static_cast<std::uint32_t>(value[1]) << 16 |
                      static_cast<std::uint32_t>(value[2]) << 8 | value[3];
        baudReplied_ = true;
    } else if (command == kServerReply + kSetStopSize) {
        // The reply's arrival is all that counts; the stop size it carries is not compared with
        // the one requested.
        stopReplied_ = true;
    }
}

}  // namespace krt::platform::net
