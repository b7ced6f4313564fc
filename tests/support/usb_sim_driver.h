/* SPDX-License-Identifier: MIT */
// The fake USB driver wired to the simulator's module, in-process: one interface of the
// driver's class is present; the frames the host writes to PIPE01 after a frame announcement
// reach the module, which answers on PIPE00; the bytes written after a data announcement are
// the module's raw download, and reads of PIPE00 with no reply waiting take its raw upload.
// All 8 bits of every byte go through, as on the real link.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "frame_codec.h"
#include "module.h"
#include "platform/fake/fake_platform.h"

namespace krt::test {

class UsbSimDriver {
public:
    UsbSimDriver(platform::FakePlatform &fake, sim::Module &module) : fake_(fake), module_(module) {
        fake_.interfaces.assign(1, platform::FakeUsbInterface{});
        fake_.onControlRequest = [this](platform::FakeUsbDriver &,
                                        const std::array<std::uint8_t, 74> &request) {
            dataFollows_ = request[0] == 1;
            if (onAnnounce) onAnnounce(dataFollows_);
        };
        fake_.onPipeWrite = [this](platform::FakeUsbDriver &, const std::uint8_t *data,
                                   std::uint32_t count) { Written(data, count); };
        fake_.beforePipeRead = [this](platform::FakeUsbDriver &, std::uint32_t count) {
            std::vector<std::uint8_t> upload = module_.TakeRawUpload(count);
            if (!upload.empty()) fake_.pipeIn.push_back(std::move(upload));
        };
    }
    ~UsbSimDriver() {
        fake_.onControlRequest = nullptr;
        fake_.onPipeWrite = nullptr;
        fake_.beforePipeRead = nullptr;
    }
    UsbSimDriver(const UsbSimDriver &) = delete;
    UsbSimDriver &operator=(const UsbSimDriver &) = delete;

    // Called after each control request the driver took: true when raw data follows, false
    // for a command frame. A test injects faults into the transfer that follows from here.
    std::function<void(bool dataFollows)> onAnnounce;

    // Frames the module received, in order.
    const std::vector<sim::Frame> &frames() const { return frames_; }

    // Holds back the module's reply to the next frame, as a module still working on it when
    // the host gives up: it comes on PIPE00 only once the host has written its next frame,
    // before the reply to that one. The next frame does not cancel it.
    void HoldNextReply() { holdNext_ = true; }
    // From now on a frame that comes while the module still has part of a raw upload to send
    // is answered only after that part, as a module that streams its upload to the end
    // before it reads the next command.
    void FinishUploadsFirst() { finishUploads_ = true; }

private:
    void Written(const std::uint8_t *data, std::uint32_t count) {
        if (dataFollows_ && module_.RawDownloadExpected() > 0) {
            module_.PutRawDownload(data, count);
            return;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            std::optional<sim::Frame> frame = reader_.Feed(data[i]);
            if (!frame) continue;
            frames_.push_back(*frame);
            if (finishUploads_) {
                std::vector<std::uint8_t> rest = module_.TakeRawUpload();
                if (!rest.empty()) fake_.pipeIn.push_back(std::move(rest));
            }
            for (std::vector<std::uint8_t> &reply : held_) fake_.pipeIn.push_back(std::move(reply));
            held_.clear();
            // Each reply frame is one transfer on PIPE00.
            for (std::vector<std::uint8_t> &reply : module_.Handle(*frame, sim::DataLink::Raw)) {
                if (holdNext_) {
                    held_.push_back(std::move(reply));
                    holdNext_ = false;
                } else {
                    fake_.pipeIn.push_back(std::move(reply));
                }
            }
        }
    }

    platform::FakePlatform &fake_;
    sim::Module &module_;
    sim::FrameReader reader_;
    std::vector<sim::Frame> frames_;
    bool dataFollows_ = false;
    bool holdNext_ = false;
    bool finishUploads_ = false;
    std::vector<std::vector<std::uint8_t>> held_;
};

}  // namespace krt::test
