// SPDX-License-Identifier: MIT
// Fuzzes the Telnet decoder of the network port: what a server sends, decoded once whole and
// once cut at points the input picks (a socket may end a read anywhere, in the middle of a
// command or of a subnegotiation). Both must give the same data bytes, the same answers to the
// server and the same line settings; the data never outgrows the input, and the answers stay
// within three bytes for every three bytes decoded. Traps on any difference.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_goal.h"
#include "fuzz_input.h"
#include "platform/net/network_port.h"

using namespace krt;
using platform::net::TelnetClient;

namespace {

fuzz::Goal dataDecoded("data bytes came through among commands");
fuzz::Goal answered("the server's negotiation was answered");
fuzz::Goal settingsConfirmed("a settings request was confirmed");
fuzz::Goal cutInCommand("a cut fell inside a Telnet command");

struct Outcome {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> answers;
    bool acknowledged = false;
    bool refused = false;
    std::uint32_t baud = 0;
};

Outcome Decode(const std::vector<std::uint8_t> &stream, const std::vector<std::size_t> &cuts) {
    TelnetClient client;
    client.Start();
    platform::SerialState state{115200, 8, 0, 2};
    client.RequestSettings(state);
    client.Outgoing().clear();
    Outcome out;
    std::size_t at = 0;
    for (std::size_t c = 0; c <= cuts.size(); ++c) {
        const std::size_t end = c < cuts.size() ? cuts[c] : stream.size();
        std::vector<std::uint8_t> piece(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                        stream.begin() + static_cast<std::ptrdiff_t>(end));
        const std::size_t before = client.Outgoing().size();
        const std::size_t kept = client.Decode(piece.data(), piece.size());
        if (kept > piece.size()) __builtin_trap();
        if (client.Outgoing().size() - before > piece.size() + 2) __builtin_trap();
        out.data.insert(out.data.end(), piece.begin(),
                        piece.begin() + static_cast<std::ptrdiff_t>(kept));
        at = end;
    }
    out.answers = client.Outgoing();
    out.acknowledged = client.SettingsAcknowledged();
    out.refused = client.ComPortRefused();
    out.baud = client.ServerBaud();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    // Up to 8 cut points, each a byte of the input: its offset from the last cut.
    const std::uint8_t cutCount = in.Byte() % 9;
    std::vector<std::uint8_t> steps = in.Bytes(cutCount);
    const std::vector<std::uint8_t> stream = in.Rest();
    std::vector<std::size_t> cuts;
    std::size_t at = 0;
    for (const std::uint8_t step : steps) {
        at += step;
        if (at > stream.size()) break;
        cuts.push_back(at);
        if (at > 0 && at < stream.size() && stream[at - 1] == platform::net::kIac)
            cutInCommand.Reached();
    }
    const Outcome whole = Decode(stream, {});
    const Outcome cut = Decode(stream, cuts);
    if (whole.data != cut.data || whole.answers != cut.answers ||
        whole.acknowledged != cut.acknowledged || whole.refused != cut.refused ||
        whole.baud != cut.baud)
        __builtin_trap();
    if (whole.data.size() > stream.size()) __builtin_trap();
    // An answer is three bytes for a request of three at most.
    if (whole.answers.size() > stream.size()) __builtin_trap();
    dataDecoded.Reached(!whole.data.empty() && whole.data.size() < stream.size());
    answered.Reached(!whole.answers.empty());
    settingsConfirmed.Reached(whole.acknowledged);
    return 0;
}
