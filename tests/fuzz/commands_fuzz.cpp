// SPDX-License-Identifier: MIT
// Fuzzes how every module command takes its acknowledgement apart. A module on the recording
// fake answers each complete frame the host writes with the next scripted reply (silence when
// none is left). The input is the open's replies, then a sequence of commands:
//
//   open:     reply count (0..3), that many replies (the password exchange and its retry)
//   command:  command selector, parameter byte, reply count (0..3), that many replies
//
// A reply is a mode byte, a length and its bytes (fuzz_input.h). Every buffer a command fills
// is exactly as large as krt.h documents, with guard bytes behind it, so that a write beyond
// it is caught with and without the sanitizers; every result must be a confirmation code or
// one of the negative codes the command documents, and every count it reports in range.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "fuzz_goal.h"
#include "fuzz_input.h"
#include "krt.h"
#include "platform/fake/fake_platform.h"
#include "settings/process_values.h"

using namespace krt;

namespace {

constexpr std::uint32_t kAddress = 0xFFFFFFFF;

fuzz::Goal opened("the open's password exchange succeeded");
fuzz::Goal answered("a command took a confirmation code from its reply");
fuzz::Goal replyData("a command took reply data (a score, count, table or page)");
fuzz::Goal wrongReply("a reply that was not an acknowledgement (-3)");

// What a module command may return once it sent: a confirmation code, -1 (send), -2 (no
// reply), -3 (not an acknowledgement) or -4 (a parameter check).
void Expect(int result) {
    fuzz::ExpectResult(result, {-1, -2, -3, -4});
    answered.Reached(result >= 0);
    wrongReply.Reached(result == -3);
}

// A 16-bit count or score a command reported.
void ExpectU16(int value) {
    if (value < 0 || value > 0xFFFF) __builtin_trap();
}

// Queues the next reply on the line once the host has written a whole frame.
class ScriptedModule {
public:
    explicit ScriptedModule(platform::FakePlatform &fake) : fake_(fake) {
        fake_.onWrite = [this](platform::FakePlatform &f) { OnWrite(f); };
    }
    ~ScriptedModule() { fake_.onWrite = nullptr; }
    ScriptedModule(const ScriptedModule &) = delete;
    ScriptedModule &operator=(const ScriptedModule &) = delete;

    void Take(fuzz::FuzzInput &in) {
        for (int n = in.Byte() % 4; n > 0; --n) replies_.push_back(fuzz::ScriptedReply(in));
    }

private:
    void OnWrite(platform::FakePlatform &f) {
        const std::size_t written = f.output.size() - consumed_;
        if (written < 9) return;
        const std::size_t frame = 9u + f.output[consumed_ + 7] * 256u + f.output[consumed_ + 8];
        if (written < frame) return;
        consumed_ = f.output.size();
        // The harness has no use for the record of calls; dropped here, it stays small.
        f.calls.clear();
        if (replies_.empty()) return;
        f.input.insert(f.input.end(), replies_.front().begin(), replies_.front().end());
        replies_.pop_front();
    }

    platform::FakePlatform &fake_;
    std::deque<std::vector<std::uint8_t>> replies_;
    std::size_t consumed_ = 0;
};

using Command = std::function<void(DeviceHandle *, int)>;

// Runs `command` on a guarded buffer of `size` bytes that it fills; the data counts when the
// command succeeded.
template <typename F>
void WithBuffer(std::size_t size, F command) {
    fuzz::GuardedBuffer buffer(size);
    const int result = command(buffer.data());
    buffer.CheckGuard();
    Expect(result);
    replyData.Reached(result == 0);
}

// Each command with parameters a caller could pass; `p` varies them a little.
const std::vector<Command> &Commands() {
    static const std::vector<Command> commands = {
        [](DeviceHandle *h, int) {
            std::vector<unsigned char> password(4, 0);
            Expect(KRTVfyPwd(h, kAddress, password.data()));
        },
        [](DeviceHandle *h, int) { Expect(KRTGetImage(h, kAddress)); },
        [](DeviceHandle *h, int p) { Expect(KRTGenChar(h, kAddress, 1 + p % 3)); },
        [](DeviceHandle *h, int) {
            int score = -1;
            const int result = KRTMatch(h, kAddress, &score);
            Expect(result);
            if (result == 0) {
                ExpectU16(score);
                replyData.Reached();
            }
        },
        [](DeviceHandle *h, int p) {
            int page = -1, score = -1;
            const int result = KRTSearch(h, kAddress, 1 + p % 3, 0, 1000, &page, &score);
            Expect(result);
            if (result == 0) {
                ExpectU16(page);
                ExpectU16(score);
                replyData.Reached();
            }
        },
        [](DeviceHandle *h, int p) {
            int page = -1, score = -1;
            const int result = KRTHighSpeedSearch(h, kAddress, 1 + p % 3, p, 300, &page, &score);
            Expect(result);
            if (result == 0) {
                ExpectU16(page);
                ExpectU16(score);
            }
        },
        [](DeviceHandle *h, int) {
            const int result = KRTRegModule(h, kAddress);
            Expect(result);
            if (result == 1) __builtin_trap();  // a module's 1 is reported as 10
        },
        [](DeviceHandle *h, int p) { Expect(KRTStoreChar(h, kAddress, 1 + p % 3, p)); },
        [](DeviceHandle *h, int p) { Expect(KRTLoadChar(h, kAddress, 1 + p % 3, p)); },
        [](DeviceHandle *h, int p) { Expect(KRTDelChar(h, kAddress, p, 1 + p % 7)); },
        [](DeviceHandle *h, int) { Expect(KRTEmpty(h, kAddress)); },
        [](DeviceHandle *h, int) {
            int count = -1;
            const int result = KRTTemplateNum(h, kAddress, &count);
            Expect(result);
            if (result == 0) {
                ExpectU16(count);
                replyData.Reached();
            }
        },
        [](DeviceHandle *h, int p) {
            WithBuffer(32, [&](std::uint8_t *table) {
                return KRTReadIndexTable(h, kAddress, p % 5, table);
            });
        },
        [](DeviceHandle *h, int p) { Expect(KRTSetBaud(h, kAddress, p % 14)); },
        [](DeviceHandle *h, int p) { Expect(KRTSetSecurLevel(h, kAddress, p % 7)); },
        [](DeviceHandle *h, int p) { Expect(KRTSetPacketSize(h, kAddress, p % 5)); },
        [](DeviceHandle *h, int p) {
            Expect(KRTSetBLS(h, kAddress, 1 + p % 12, 1 + p % 5, p % 4));
        },
        [](DeviceHandle *h, int p) {
            const std::vector<unsigned char> password(4, static_cast<unsigned char>(p));
            Expect(KRTSetPwd(h, kAddress, password.data()));
        },
        [](DeviceHandle *h, int p) {
            WithBuffer(32,
                       [&](std::uint8_t *page) { return KRTReadInfo(h, kAddress, p % 17, page); });
        },
        [](DeviceHandle *h, int p) {
            const std::vector<unsigned char> page(32, static_cast<unsigned char>(p));
            Expect(KRTWriteInfo(h, kAddress, p % 17, page.data()));
        },
        [](DeviceHandle *h, int) {
            WithBuffer(KRT_RANDOM_DATA_MAX,
                       [&](std::uint8_t *random) { return KRTGetRandomData(h, kAddress, random); });
        },
        [](DeviceHandle *h, int p) { Expect(KRTDoUserDefine(h, kAddress, p % 8, p)); },
        [](DeviceHandle *h, int p) {
            Expect(KRTSetledsound(h, kAddress, p, p >> 1, p >> 2, p % 8, p % 9));
        },
        [](DeviceHandle *h, int p) {
            const int result = KRTBurnCode(h, kAddress, p, p % 2, 0);
            Expect(result);
            if (result == 240) __builtin_trap();  // a module's 240 is reported as 0
        },
        [](DeviceHandle *h, int) { Expect(KRTClearT7nFLAG(h, kAddress)); },
        [](DeviceHandle *h, int) { Expect(KRTSleep(h, kAddress)); },
    };
    return commands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    ResetProcessValues();
    fuzz::QuietFake fake;
    // The open keeps the port's total read constant: 20 s makes every read that finds no byte
    // end any reply wait, so that silence costs a few reads instead of hundreds.
    fake.portTimeouts = {0, 100, 20000, 0, 100};
    ScriptedModule module(fake);

    module.Take(in);
    DeviceHandle *handle = nullptr;
    KRTOpenDeviceEx(&handle, DEVICE_COM, 1, 6, 2, 0);
    if (handle == nullptr) return 0;
    opened.Reached();
    const std::vector<Command> &commands = Commands();
    for (int i = 0; i < 32 && !in.empty(); ++i) {
        const Command &command = commands[in.Byte() % commands.size()];
        const int parameter = in.Byte();
        module.Take(in);
        command(handle, parameter);
    }
    KRTCloseDeviceEx(handle);
    ResetProcessValues();
    return 0;
}
