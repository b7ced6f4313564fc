// SPDX-License-Identifier: MIT
// The network line over a scripted socket with a clock of its own: what a server sends is made
// up on demand, so that a flood never leaves a gap and every figure is exact. Each case is
// what a broken or hostile server does to one call, and what bounds the call.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "platform/net/network_line.h"

namespace krt::platform::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The socket of a server that sends what `incoming` makes and reads what `reads` lets it.
// Every call moves the clock a little; a wait moves it to its end unless data is due.
struct Script {
    std::function<Bytes()> incoming;  // the next receive's bytes (empty: nothing now)
    bool reads = true;                // the server takes what is sent
    std::uint32_t reportedUnsent = 0;
    std::uint64_t nowUs = 1000000;
    std::uint64_t sleptUs = 0;
    std::uint64_t receives = 0;
    Bytes sent;
    const CancelEvent *cancel = nullptr;
    CancelEvent *raiseAfterReceives = nullptr;  // raised at the 100th receive
};

class ScriptedSocket final : public SocketIo {
public:
    explicit ScriptedSocket(Script *script) : s_(script) {}

    long Send(const std::uint8_t *data, std::size_t size) override {
        s_->nowUs += 1;
        if (!s_->reads) return 0;
        s_->sent.insert(s_->sent.end(), data, data + size);
        return static_cast<long>(size);
    }
    long Receive(std::uint8_t *data, std::size_t size) override {
        s_->nowUs += 100;  // a receive of 4 KiB, with its decoding
        // A call that loops on receives without end fails here instead of hanging.
        if (++s_->receives > 20000000) std::abort();
        if (s_->raiseAfterReceives != nullptr && s_->receives == 100)
            s_->raiseAfterReceives->Raise();
        const Bytes b = s_->incoming ? s_->incoming() : Bytes{};
        const std::size_t n = b.size() < size ? b.size() : size;
        if (n > 0) std::memcpy(data, b.data(), n);
        return static_cast<long>(n);
    }
    Wait WaitFor(bool, int timeoutMs) override {
        if (s_->cancel != nullptr && s_->cancel->Requested()) return Wait::kCancelled;
        s_->nowUs += timeoutMs < 0 ? 1000000 : std::uint64_t(timeoutMs) * 1000u;
        return Wait::kTimedOut;
    }
    bool SleepUnlessCancelled(std::uint64_t us) override {
        if (s_->cancel != nullptr && s_->cancel->Requested()) return false;
        s_->nowUs += us;
        s_->sleptUs += us;
        return true;
    }
    void SetCancel(const CancelEvent *cancel) override { s_->cancel = cancel; }
    std::uint32_t OutputQueued() override { return s_->reportedUnsent; }
    std::uint64_t NowUs() override { return s_->nowUs; }

private:
    Script *s_;
};

const NetErrorCodes kErrors{101, 102, 103, 104};

std::unique_ptr<NetworkLine> Line(Scheme scheme, Script *script) {
    auto line =
        std::make_unique<NetworkLine>(scheme, std::make_unique<ScriptedSocket>(script), kErrors);
    SerialTimeouts timeouts;
    timeouts.readTotalMultiplier = 100;
    timeouts.writeTotalConstant = 100;
    line->SetTimeouts(timeouts);
    return line;
}

Bytes Repeat(Bytes unit, std::size_t times) {
    Bytes out;
    for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
    return out;
}

// What an RFC 2217 server sends for ever, 4 KiB a receive.
const Bytes kNops = Repeat({kIac, 241}, 2048);
const Bytes kDoStorm = Repeat({kIac, kDo, 99}, 1365);
const Bytes kData = Bytes(4096, 0x55);

struct ReadCase {
    const char *name;
    Bytes flood;  // sent at every receive
    bool cancelled;
};

// A read gets no data byte from Telnet commands alone, however many: it ends at its
// time-out (100 ms), or at once when cancelled meanwhile.
TEST(NetworkLine, AReadOfCommandsAloneEndsAtItsTimeoutOrTheCancel) {
    const Bytes openSb = {kIac, kSb, kOptionComPort, 101};
    const ReadCase cases[] = {
        {"NOP flood", kNops, false},
        {"DO storm", kDoStorm, false},
        {"NOP flood, cancelled", kNops, true},
    };
    for (const ReadCase &c : cases) {
        Script script;
        script.incoming = [&] { return c.flood; };
        auto line = Line(Scheme::kRfc2217, &script);
        CancelEvent cancel;
        line->SetCancel(&cancel);
        if (c.cancelled) script.raiseAfterReceives = &cancel;
        const std::uint64_t start = script.nowUs;
        std::uint8_t byte = 0;
        std::uint32_t count = 9;
        EXPECT_TRUE(line->ReadByte(&byte, &count)) << c.name;
        EXPECT_EQ(count, 0u) << c.name;
        const std::uint64_t took = script.nowUs - start;
        if (c.cancelled)
            EXPECT_EQ(script.receives, 100u) << c.name;
        else
            EXPECT_LE(took, 101000u) << c.name;
    }
    // A subnegotiation that never closes swallows everything after it, and the same holds.
    Script script;
    bool first = true;
    script.incoming = [&] {
        Bytes b = first ? openSb : Bytes{};
        first = false;
        b.resize(4096, 0x11);
        return b;
    };
    auto line = Line(Scheme::kRfc2217, &script);
    std::uint8_t byte = 0;
    std::uint32_t count = 9;
    EXPECT_TRUE(line->ReadByte(&byte, &count));
    EXPECT_EQ(count, 0u);
}

// The open's wait for the server to confirm the line's settings counts its 3 s whatever else
// arrives; a purge drops what is there, and no more than kPurgeBytes of a flood.
TEST(NetworkLine, TheSettingsWaitAndThePurgeEndUnderAFlood) {
    for (const Bytes *flood : {&kData, &kNops}) {
        Script script;
        script.incoming = [&] { return *flood; };
        auto line = Line(Scheme::kRfc2217, &script);
        SerialState state{115200, 8, 0, 2};
        const std::uint64_t start = script.nowUs;
        EXPECT_FALSE(line->SetState(state));
        EXPECT_EQ(LastOsError(), kErrors.timedOut);
        EXPECT_LE(script.nowUs - start, kConnectTimeoutMs * 1000u + 1000u);

        const std::uint64_t before = script.receives;
        EXPECT_TRUE(line->Purge(kPurgeRxClear));
        EXPECT_LE((script.receives - before) * 4096u, NetworkLine::kPurgeBytes);
    }
}

// A server that asks the same again and again gets one answer; one that keeps changing its
// mind and reads nothing fills what waits to be sent, and its line is then dead, not a heap
// that grows without end.
TEST(NetworkLine, NegotiationAnswersStayBounded) {
    Script storm;
    storm.reads = false;
    storm.incoming = [&] { return kDoStorm; };
    auto line = Line(Scheme::kRfc2217, &storm);
    std::uint8_t byte = 0;
    std::uint32_t count = 0;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(line->ReadByte(&byte, &count));
    EXPECT_TRUE(line->ClearErrors()) << "one refusal to send is no dead line";

    Script fickle;
    fickle.reads = false;
    fickle.incoming = [] {
        return Repeat({kIac, kDo, kOptionBinary, kIac, kDont, kOptionBinary}, 682);
    };
    line = Line(Scheme::kRfc2217, &fickle);
    SetLastOsError(0);
    EXPECT_FALSE(line->ReadByte(&byte, &count));
    EXPECT_FALSE(line->ClearErrors());
    EXPECT_EQ(LastOsError(), kErrors.timedOut);
    EXPECT_LE(fickle.receives, 2u);
}

struct PaceCase {
    const char *name;
    std::uint32_t reportedUnsent;
    bool replyBetween;  // the module answered the first frame before the second goes
    std::uint64_t mostSleptUs;
    std::uint64_t leastSleptUs;
};

// Before a frame the line waits until no more than that frame's worth is still to go, by its
// own estimate and by what the system reports unsent. A reply means the line is free. What the
// system reports beyond the estimate (a server that stopped reading) holds a write no longer
// than its time-out. Waits are not rounded up to whole milliseconds.
TEST(NetworkLine, PacingWaitsForTheWireAndNoLonger) {
    // 115200 baud, 11 bits: 95.49 us a byte; frames of 12 bytes.
    const PaceCase cases[] = {
        // Back to back, the third frame waits for the first to leave: 12 bytes, 1146 us.
        {"frames back to back", 0, false, 1150, 1140},
        {"a reply in between", 0, true, 0, 0},
        // 1 MB reported unsent: 100 s of line; the write time-out (100 ms) bounds the wait
        // beyond the estimate.
        {"a server that stopped reading", 1000000, false, 101150, 101140},
        // Once the module has answered, what the system reports is not asked for.
        {"a reply, whatever the system reports", 1000000, true, 0, 0},
    };
    for (const PaceCase &c : cases) {
        Script script;
        Bytes reply;
        script.incoming = [&] {
            Bytes b;
            b.swap(reply);
            return b;
        };
        auto line = Line(Scheme::kRaw, &script);
        ASSERT_TRUE(line->SetState(SerialState{115200, 8, 0, 2}));
        const std::uint8_t frame[12] = {0xEF, 0x01};
        std::uint32_t written = 0;
        ASSERT_TRUE(line->Write(frame, 12, &written));
        ASSERT_TRUE(line->Write(frame, 12, &written));
        if (c.replyBetween) {
            reply = {0xEF};
            std::uint8_t byte = 0;
            std::uint32_t count = 0;
            ASSERT_TRUE(line->ReadByte(&byte, &count));
            ASSERT_EQ(count, 1u);
        }
        script.reportedUnsent = c.reportedUnsent;
        script.sleptUs = 0;
        ASSERT_TRUE(line->Write(frame, 12, &written)) << c.name;
        EXPECT_EQ(written, 12u) << c.name;
        EXPECT_LE(script.sleptUs, c.mostSleptUs) << c.name;
        EXPECT_GE(script.sleptUs, c.leastSleptUs) << c.name;
    }
}

}  // namespace
}  // namespace krt::platform::net
