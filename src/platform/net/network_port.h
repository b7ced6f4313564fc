/* SPDX-License-Identifier: MIT */
// The network form of a serial port, the part that is the same on every system: its names
// and the Telnet side of RFC 2217 (COM port control). The systems' platform layers own the
// sockets and their waits; they run the bytes through this.
//
// A port name "tcp://HOST:PORT" reaches a serial device server that carries raw bytes (the
// line's settings are made on the server); "rfc2217://HOST:PORT" one that speaks Telnet with
// the COM-port-control option, over which the port sets the line's rate and framing and purges
// the server's receive buffer as a local port would. HOST is a name, an IPv4 address, or an
// IPv6 address in square brackets; PORT is 1..65535.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace krt::platform::net {

enum class Scheme { kRaw, kRfc2217 };

struct NetworkAddress {
    Scheme scheme = Scheme::kRaw;
    std::string host;  // without the brackets of an IPv6 address
    std::string port;  // decimal, 1..65535, as getaddrinfo takes it
};

// How long an open may take to resolve the host's name and connect (one limit for both), and
// then, separately, to hear the server accept the line's settings.
inline constexpr std::uint32_t kConnectTimeoutMs = 3000;

// Whether `name` asks for a network port (starts with "tcp://" or "rfc2217://").
bool IsNetworkName(const char *name);

// Splits a network port name; false when it is malformed (no host, no port, a port out of
// range or with other characters, an unclosed bracket).
bool ParseNetworkName(const char *name, NetworkAddress *address);

// Telnet codes and the options this port speaks.
inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kDont = 254;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kWont = 252;
inline constexpr std::uint8_t kWill = 251;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;
inline constexpr std::uint8_t kOptionBinary = 0;
inline constexpr std::uint8_t kOptionSuppressGoAhead = 3;
inline constexpr std::uint8_t kOptionComPort = 44;

// COM-port-control commands of a client; the server answers each with the code plus 100.
inline constexpr std::uint8_t kSetBaudRate = 1;
inline constexpr std::uint8_t kSetDataSize = 2;
inline constexpr std::uint8_t kSetParity = 3;
inline constexpr std::uint8_t kSetStopSize = 4;
inline constexpr std::uint8_t kPurgeData = 12;
inline constexpr std::uint8_t kServerReply = 100;
// PURGE-DATA values: 1 the server's receive buffer (what the device sent and the client has
// not had yet); 2 its transmit buffer, which this port never purges.
inline constexpr std::uint8_t kPurgeReceiveBuffer = 1;

// The client side of a Telnet connection with the COM-port-control option: it escapes data,
// takes the commands out of what the server sends, answers the server's option negotiation and
// keeps what the server reported about the line. Holds no socket: what it wants sent waits in
// Outgoing() until the platform layer sends it. Not thread-safe (one per port, like the port).
//
// Whatever the server sends, the answers stay few: a request is answered only when it changes
// an option's state, and a request refused once (an option this side does not speak) is not
// answered again, so that a server repeating it without end gets one answer. What Decode
// adds to Outgoing() is then never more than three bytes for every three it decodes, and
// nothing at all for repeated requests.
class TelnetClient {
public:
    // Queues the opening negotiation: binary in both directions (so that CR and 0xFF bytes
    // pass unchanged), no go-aheads, and the COM-port-control option.
    void Start();

    // Decodes `count` received bytes in place: the data bytes (IAC IAC taken as one 0xFF) are
    // moved to the front of `bytes`, and their count is returned. Commands split between two
    // calls are carried over.
    std::size_t Decode(std::uint8_t *bytes, std::size_t count);

    // Queues `byte` as data, escaped (0xFF goes as IAC IAC); returns how many bytes it took.
    std::size_t QueueData(std::uint8_t byte);

    // Queues the four settings of `state` and forgets what the server last reported, so that
    // SettingsAcknowledged() tells when the server has answered these.
    void RequestSettings(const SerialState &state);
    // Queues a purge of the server's receive buffer.
    void RequestPurgeReceive();

    // What is to be sent, in order; the platform layer removes what it sent.
    std::vector<std::uint8_t> &Outgoing() { return outgoing_; }

    // The server refused the COM-port-control option.
    bool ComPortRefused() const { return comPortRefused_; }
    // The server has answered the last RequestSettings for the baud rate and the stop bits
    // (the last of the four it is asked).
    bool SettingsAcknowledged() const { return baudReplied_ && stopReplied_; }
    // The rate the server last reported (0 before any report).
    std::uint32_t ServerBaud() const { return serverBaud_; }

private:
    enum class State { kData, kCommand, kOption, kSub, kSubCommand };
    // Where an option stands on one side: RFC 1143's states without the queue bits, enough
    // for a side that never asks to turn an option off.
    enum class Side : std::uint8_t { kNo, kWantYes, kYes };

    void Negotiate(std::uint8_t verb, std::uint8_t option);
    void Command(std::uint8_t verb, std::uint8_t option);
    void SubNegotiation();
    void QueueSub(std::uint8_t command, const std::uint8_t *value, std::size_t length);

    State state_ = State::kData;
    std::uint8_t verb_ = 0;
    // A subnegotiation being received; longer ones are cut here (nothing this port reads is
    // longer than 6 bytes).
    std::uint8_t sub_[16] = {};
    std::size_t subLength_ = 0;
    Side us_[256] = {};   // options this side does
    Side him_[256] = {};  // options the server does
    // Options this side has refused to do (WONT sent) or refused to let the server do (DONT
    // sent) while they were off: a request for them again is not answered again.
    bool refusedUs_[256] = {};
    bool refusedHim_[256] = {};
    std::vector<std::uint8_t> outgoing_;
    bool comPortRefused_ = false;
    bool baudReplied_ = false;
    bool stopReplied_ = false;
    std::uint32_t serverBaud_ = 0;
};

}  // namespace krt::platform::net
