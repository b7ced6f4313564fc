/* SPDX-License-Identifier: MIT */
// The fake SCSI disk wired to the simulator's module, in-process: a volume behind a drive
// letter (and, if asked, the same module again in the disk interface set) that answers the
// identify command with "U3". A write (0x86) carries a command frame to the module, or its
// raw download when one is pending; a read (0x85) takes the module's next reply frame, or its
// raw upload when no reply waits. All 8 bits of every byte go through, as on the real link.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "module.h"
#include "platform/fake/fake_platform.h"

namespace krt::test {

class UDiskSimDisk {
public:
    static constexpr std::size_t kReadPiece = 64;
    UDiskSimDisk(platform::FakePlatform &fake, sim::Module &module, char letter = 'E',
                 const std::string &interfacePath = "")
        : module_(module) {
        auto data = [this](platform::ScsiRequest &r) { return Data(r); };
        if (letter != 0) fake.storage.AddVolume(letter).onData = data;
        if (!interfacePath.empty()) fake.storage.AddInterfaceDisk(interfacePath).onData = data;
    }
    UDiskSimDisk(const UDiskSimDisk &) = delete;
    UDiskSimDisk &operator=(const UDiskSimDisk &) = delete;

    // Frames the module received, in order.
    const std::vector<sim::Frame> &frames() const { return frames_; }

    // Holds back the module's reply to the next frame, as a module still working on it when
    // the host gives up: reads find it only once the host has written its next frame, before
    // the reply to that one. The next frame does not cancel it.
    void HoldNextReply() { holdNext_ = true; }
    // From now on a frame that comes while the module still has part of a raw upload to send
    // is answered only after that part, as a module that streams its upload to the end
    // before it reads the next command.
    void FinishUploadsFirst() { finishUploads_ = true; }
    // Called at the start of every read request (a test raises a cancel from here).
    std::function<void()> onRead;

private:
    bool Data(platform::ScsiRequest &r) {
        auto *bytes = static_cast<std::uint8_t *>(r.data);
        if (!r.dataIn) {
            Written(bytes, r.length);
            r.transferred = r.length;
            return true;
        }
        if (onRead) onRead();
        std::vector<std::uint8_t> out;
        if (!replies_.empty()) {
            out = std::move(replies_.front());
            replies_.pop_front();
        } else {
            out = module_.TakeRawUpload(r.length);
        }
        const std::size_t n = std::min<std::size_t>(out.size(), r.length);
        if (n > 0) std::memcpy(bytes, out.data(), n);
        r.transferred = static_cast<std::uint32_t>(n);
        return true;
    }

    void Written(const std::uint8_t *data, std::uint32_t count) {
        if (module_.RawDownloadExpected() > 0) {
            module_.PutRawDownload(data, count);
            return;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            std::optional<sim::Frame> frame = reader_.Feed(data[i]);
            if (!frame) continue;
            frames_.push_back(*frame);
            // In reads of an acknowledgement's size: a read takes one entry whole.
            while (finishUploads_) {
                std::vector<std::uint8_t> rest = module_.TakeRawUpload(kReadPiece);
                if (rest.empty()) break;
                replies_.push_back(std::move(rest));
            }
            for (std::vector<std::uint8_t> &reply : held_) replies_.push_back(std::move(reply));
            held_.clear();
            for (std::vector<std::uint8_t> &reply : module_.Handle(*frame, sim::DataLink::Raw)) {
                if (holdNext_) {
                    held_.push_back(std::move(reply));
                    holdNext_ = false;
                } else {
                    replies_.push_back(std::move(reply));
                }
            }
        }
    }

    sim::Module &module_;
    sim::FrameReader reader_;
    std::vector<sim::Frame> frames_;
    std::deque<std::vector<std::uint8_t>> replies_;
    bool holdNext_ = false;
    bool finishUploads_ = false;
    std::vector<std::vector<std::uint8_t>> held_;
};

}  // namespace krt::test
