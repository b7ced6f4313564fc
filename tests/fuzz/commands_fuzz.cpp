// SPDX-License-Identifier: MIT
// Fuzzes how every module command takes its acknowledgement apart. A module on the recording
// fake answers each complete frame the host writes with the next scripted reply (silence when
// none is left). The input is the open's replies, then a sequence of commands:
//
//   open:     reply count (0..3), that many replies (the password exchange and its retry)
//   command:  command selector, parameter byte, reply count (0..3), that many replies
//
// A reply is a mode byte, a length and its bytes (fuzz_input.h). Every buffer a command fills
// is exactly as large as krt.h documents, so the sanitizers see a write beyond it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "fuzz_input.h"
#include "krt.h"
#include "platform/fake/fake_platform.h"
#include "settings/process_values.h"

using namespace krt;

namespace {

constexpr std::uint32_t kAddress = 0xFFFFFFFF;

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

// Each command with parameters a caller could pass; `p` varies them a little.
const std::vector<Command> &Commands() {
    static const std::vector<Command> commands = {
        [](DeviceHandle *h, int) {
            std::vector<unsigned char> password(4, 0);
            KRTVfyPwd(h, kAddress, password.data());
        },
        [](DeviceHandle *h, int) { KRTGetImage(h, kAddress); },
        [](DeviceHandle *h, int p) { KRTGenChar(h, kAddress, 1 + p % 3); },
        [](DeviceHandle *h, int) {
            int score = 0;
            KRTMatch(h, kAddress, &score);
        },
        [](DeviceHandle *h, int p) {
            int page = 0, score = 0;
            KRTSearch(h, kAddress, 1 + p % 3, 0, 1000, &page, &score);
        },
        [](DeviceHandle *h, int p) {
            int page = 0, score = 0;
            KRTHighSpeedSearch(h, kAddress, 1 + p % 3, p, 300, &page, &score);
        },
        [](DeviceHandle *h, int) { KRTRegModule(h, kAddress); },
        [](DeviceHandle *h, int p) { KRTStoreChar(h, kAddress, 1 + p % 3, p); },
        [](DeviceHandle *h, int p) { KRTLoadChar(h, kAddress, 1 + p % 3, p); },
        [](DeviceHandle *h, int p) { KRTDelChar(h, kAddress, p, 1 + p % 7); },
        [](DeviceHandle *h, int) { KRTEmpty(h, kAddress); },
        [](DeviceHandle *h, int) {
            int count = 0;
            KRTTemplateNum(h, kAddress, &count);
        },
        [](DeviceHandle *h, int p) {
            std::vector<unsigned char> table(32);
            KRTReadIndexTable(h, kAddress, p % 5, table.data());
        },
        [](DeviceHandle *h, int p) { KRTSetBaud(h, kAddress, p % 14); },
        [](DeviceHandle *h, int p) { KRTSetSecurLevel(h, kAddress, p % 7); },
        [](DeviceHandle *h, int p) { KRTSetPacketSize(h, kAddress, p % 5); },
        [](DeviceHandle *h, int p) { KRTSetBLS(h, kAddress, 1 + p % 12, 1 + p % 5, p % 4); },
        [](DeviceHandle *h, int p) {
            const std::vector<unsigned char> password(4, static_cast<unsigned char>(p));
            KRTSetPwd(h, kAddress, password.data());
        },
        [](DeviceHandle *h, int p) {
            std::vector<unsigned char> page(32);
            KRTReadInfo(h, kAddress, p % 17, page.data());
        },
        [](DeviceHandle *h, int p) {
            const std::vector<unsigned char> page(32, static_cast<unsigned char>(p));
            KRTWriteInfo(h, kAddress, p % 17, page.data());
        },
        [](DeviceHandle *h, int) {
            std::vector<unsigned char> random(KRT_RANDOM_DATA_MAX);
            KRTGetRandomData(h, kAddress, random.data());
        },
        [](DeviceHandle *h, int p) { KRTDoUserDefine(h, kAddress, p % 8, p); },
        [](DeviceHandle *h, int p) {
            KRTSetledsound(h, kAddress, p, p >> 1, p >> 2, p % 8, p % 9);
        },
        [](DeviceHandle *h, int p) { KRTBurnCode(h, kAddress, p, p % 2, 0); },
        [](DeviceHandle *h, int) { KRTClearT7nFLAG(h, kAddress); },
        [](DeviceHandle *h, int) { KRTSleep(h, kAddress); },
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
