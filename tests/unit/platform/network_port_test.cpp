// SPDX-License-Identifier: MIT
// The system-independent part of the network port: its names and the Telnet client side of
// RFC 2217, fed the bytes a server would send.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/network_port.h"

namespace krt::platform::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One row of the name table. Scheme, host and port are compared only when `valid` is true, so
// rejected rows carry placeholders there.
struct NameCase {
    const char *name;
    bool valid;
    Scheme scheme;
    const char *host;
    const char *port;
};

TEST(NetworkPortName, SplitsSchemeHostAndPort) {
    // The accepted rows fix the port range at 1 to 65535 and show the brackets being stripped from
    // an IPv6 host. The rejected ones cover an empty host, a missing or non-numeric port, and an
    // IPv6 address with absent, unclosed or empty brackets: without brackets the colon before the
    // port cannot be told from those of the address.
    const NameCase cases[] = {
        {"tcp://127.0.0.1:2000", true, Scheme::kRaw, "127.0.0.1", "2000"},
        {"rfc2217://gateway.local:7000", true, Scheme::kRfc2217, "gateway.local", "7000"},
        {"rfc2217://[::1]:2217", true, Scheme::kRfc2217, "::1", "2217"},
        {"tcp://h:65535", true, Scheme::kRaw, "h", "65535"},
        {"tcp://h:1", true, Scheme::kRaw, "h", "1"},
        {"tcp://h:0", false, Scheme::kRaw, "", ""},
        {"tcp://h:65536", false, Scheme::kRaw, "", ""},
        {"tcp://h:", false, Scheme::kRaw, "", ""},
        {"tcp://:80", false, Scheme::kRaw, "", ""},
        {"tcp://h", false, Scheme::kRaw, "", ""},
        {"tcp://h:8o", false, Scheme::kRaw, "", ""},
        {"tcp://h:-1", false, Scheme::kRaw, "", ""},
        {"tcp://::1:80", false, Scheme::kRaw, "", ""},
        {"tcp://[::1:80", false, Scheme::kRaw, "", ""},
        {"tcp://[]:80", false, Scheme::kRaw, "", ""},
        {"udp://h:80", false, Scheme::kRaw, "", ""},
        {"COM3", false, Scheme::kRaw, "", ""},
    };
    for (const NameCase &c : cases) {
        NetworkAddress address;
        EXPECT_EQ(ParseNetworkName(c.name, &address), c.valid) << c.name;
        if (!c.valid) continue;
        EXPECT_EQ(address.scheme, c.scheme) << c.name;
        EXPECT_EQ(address.host, c.host) << c.name;
        EXPECT_EQ(address.port, c.port) << c.name;
    }
    EXPECT_TRUE(IsNetworkName("tcp://x"));
    EXPECT_FALSE(IsNetworkName("/dev/ttyS0"));
    EXPECT_FALSE(IsNetworkName(nullptr));
}

// Decodes `input` in chunks of `chunk` bytes, as a socket may cut it anywhere.
Bytes DecodeInChunks(TelnetClient &client, Bytes input, std::size_t chunk) {
    Bytes data;
    for (std::size_t at = 0; at < input.size(); at += chunk) {
        const std::size_t n = std::min(chunk, input.size() - at);
        // Decode works in place: it moves the data bytes to the front of the chunk and returns how
        // many there are, possibly 0 when the chunk lies inside a command. That is why `input` is
        // taken by value.
        const std::size_t kept = client.Decode(input.data() + at, n);
        data.insert(data.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
                    input.begin() + static_cast<std::ptrdiff_t>(at + kept));
    }
    return data;
}

TEST(TelnetClient, DataComesThroughWhateverTheCutsAndCommandsAmongIt) {
    // Data 01 FF 02 0D 00, with a NOP, a negotiation and a baud reply in between.
    const Bytes stream = {0x01,          kIac, kIac, kIac,           241, 0x02, kIac, kWill,
                          kOptionBinary, kIac, kSb,  kOptionComPort, 101, 0x00, 0x01, 0xC2,
                          0x00,          kIac, kSe,  0x0D,           0x00};
    // Chunks of one byte part each kIac from the byte that gives it meaning, so the decoder has to
    // carry its state from call to call. A new client per size keeps one pass from helping the
    // next.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, stream.size()}) {
        TelnetClient client;
        EXPECT_EQ(DecodeInChunks(client, stream, chunk), (Bytes{0x01, 0xFF, 0x02, 0x0D, 0x00}))
            << chunk;
        // The reply's four bytes are big-endian: 00 01 C2 00 is 0x0001C200, or 115200.
        EXPECT_EQ(client.ServerBaud(), 115200u) << chunk;
    }
}

TEST(TelnetClient, EscapesEveryIacItSends) {
    TelnetClient client;
    EXPECT_EQ(client.QueueData(0x41), 1u);
    EXPECT_EQ(client.QueueData(0xFF), 2u);
    SerialState state;
    // Sent big-endian as FF 00 FF FF, which doubling turns into FF FF 00 FF FF FF FF. With four
    // bytes of header and two of trailer that makes 13, the offset at which the checks below split
    // the output.
    state.baudRate = 0xFF00FFFF;  // every 0xFF inside a subnegotiation is doubled too
    state.byteSize = 8;
    state.parity = 0;
    state.stopBits = 2;
    client.Outgoing().clear();
    client.RequestSettings(state);
    const Bytes baud = {kIac, kSb,  kOptionComPort, kSetBaudRate, 0xFF, 0xFF, 0x00,
                        0xFF, 0xFF, 0xFF,           0xFF,         kIac, kSe};
    // Must stop the test on failure, since the iterators below would run past the end of a shorter
    // buffer.
    ASSERT_GE(client.Outgoing().size(), baud.size());
    EXPECT_EQ(Bytes(client.Outgoing().begin(), client.Outgoing().begin() + 13), baud);
    // Parity is renumbered on the way out, 0 becoming 1, while the data size 8 and the stop value
    // 2 go out unchanged.
    const Bytes rest = {kIac, kSb, kOptionComPort, kSetDataSize, 8, kIac, kSe,
                        kIac, kSb, kOptionComPort, kSetParity,   1, kIac, kSe,
                        kIac, kSb, kOptionComPort, kSetStopSize, 2, kIac, kSe};
    EXPECT_EQ(Bytes(client.Outgoing().begin() + 13, client.Outgoing().end()), rest);
}

TEST(TelnetClient, AnswersNegotiationOnceAndRefusesWhatItDoesNotSpeak) {
    TelnetClient client;
    client.Start();
    // Drops the client's own opening requests so that only its answers to the server are compared.
    client.Outgoing().clear();
    // Agreeing to what it asked for needs no answer; an offer of echo is refused, a request
    // for a terminal type is refused, an offer of COM port control is taken.
    Bytes input = {
        kIac,           kDo,           kOptionBinary, kIac, kWill, kOptionBinary, kIac, kDo,
        kOptionComPort, kIac,          kWill,         1,    kIac,  kDo,           24,   kIac,
        kWill,          kOptionComPort};
    client.Decode(input.data(), input.size());
    EXPECT_EQ(client.Outgoing(),
              (Bytes{kIac, kDont, 1, kIac, kWont, 24, kIac, kDo, kOptionComPort}));
    // The same again changes nothing and is not answered a second time.
    client.Outgoing().clear();
    input = {kIac, kWill, kOptionComPort, kIac, kDo, kOptionBinary};
    client.Decode(input.data(), input.size());
    // Answering a repeated agreement could set both ends replying to each other without end.
    EXPECT_TRUE(client.Outgoing().empty());
    EXPECT_FALSE(client.ComPortRefused());
}

TEST(TelnetClient, ASettingsRequestIsAcknowledgedByTheRateAndStopReplies) {
    TelnetClient client;
    SerialState state;
    state.baudRate = 57600;
    client.RequestSettings(state);
    EXPECT_FALSE(client.SettingsAcknowledged());
    // The rate reply 00 00 E1 00 is 57600. It is not enough for an acknowledgement, which also
    // needs the stop size reply, 104, sent next.
    Bytes input = {kIac, kSb, kOptionComPort, 101, 0x00, 0x00, 0xE1, 0x00, kIac, kSe};
    client.Decode(input.data(), input.size());
    EXPECT_FALSE(client.SettingsAcknowledged());
    input = {kIac, kSb, kOptionComPort, 104, 2, kIac, kSe};
    client.Decode(input.data(), input.size());
    EXPECT_TRUE(client.SettingsAcknowledged());
    EXPECT_EQ(client.ServerBaud(), 57600u);
    // A refusal of the option is seen.
    input = {kIac, kDont, kOptionComPort};
    client.Decode(input.data(), input.size());
    EXPECT_TRUE(client.ComPortRefused());
}

TEST(TelnetClient, AnOverlongSubnegotiationIsCutNotOverrun) {
    TelnetClient client;
    Bytes input = {kIac, kSb, kOptionComPort, 101};
    input.insert(input.end(), 4000, 0x11);
    input.insert(input.end(), {kIac, kSe, 0x42});
    // The 4000 payload bytes must neither leak out as data nor leave the decoder stuck: after kIac
    // kSe it is back to plain data, and 0x42 is all that comes through.
    EXPECT_EQ(DecodeInChunks(client, input, 7), Bytes{0x42});
}

}  // namespace
}  // namespace krt::platform::net
