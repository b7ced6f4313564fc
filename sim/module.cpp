// SPDX-License-Identifier: MIT
#include "module.h"

#include <algorithm>

namespace krt::sim {
namespace {

// Data and end packets travel both ways, and an end packet is the last one of its transfer.
// Acknowledgements only go out, so a received one is recorded and otherwise ignored.
inline constexpr std::uint8_t kPidCommand = 0x01;
inline constexpr std::uint8_t kPidData = 0x02;
inline constexpr std::uint8_t kPidAck = 0x07;
inline constexpr std::uint8_t kPidEnd = 0x08;

// Base instruction codes the module knows.
inline constexpr std::uint8_t kGetImage = 0x01;
// Incoming codes are compared with these values only after Handle has taken off the code set's
// offset, so 0x32 in the plus30 set ends up here as 0x02.
inline constexpr std::uint8_t kGenChar = 0x02;
inline constexpr std::uint8_t kMatch = 0x03;
inline constexpr std::uint8_t kSearch = 0x04;
inline constexpr std::uint8_t kRegModule = 0x05;
inline constexpr std::uint8_t kStoreChar = 0x06;
inline constexpr std::uint8_t kLoadChar = 0x07;
inline constexpr std::uint8_t kUpChar = 0x08;
inline constexpr std::uint8_t kDownChar = 0x09;
inline constexpr std::uint8_t kUpImage = 0x0A;
inline constexpr std::uint8_t kDownImage = 0x0B;
inline constexpr std::uint8_t kDelChar = 0x0C;
inline constexpr std::uint8_t kEmpty = 0x0D;
inline constexpr std::uint8_t kWriteRegister = 0x0E;
inline constexpr std::uint8_t kSetPwd = 0x12;
inline constexpr std::uint8_t kVfyPwd = 0x13;
inline constexpr std::uint8_t kGetRandom = 0x14;
inline constexpr std::uint8_t kReadInfPage = 0x16;
inline constexpr std::uint8_t kWriteInfo = 0x18;
inline constexpr std::uint8_t kReadInfo = 0x19;
inline constexpr std::uint8_t kBurn = 0x1A;
inline constexpr std::uint8_t kHighSpeedSearch = 0x1B;
inline constexpr std::uint8_t kTemplateNum = 0x1D;
inline constexpr std::uint8_t kUserDefine = 0x1E;
inline constexpr std::uint8_t kReadIndexTable = 0x1F;
inline constexpr std::uint8_t kSleep = 0x33;
inline constexpr std::uint8_t kBurnConfirm = 0x4A;
// Sent unshifted in both code sets. In the +0x30 set it is also the store code; the two are
// told apart by their parameters: the store code carries three bytes, this one none.
inline constexpr std::uint8_t kClearFlag = 0x36;

// Reliably read points a feature set needs.
inline constexpr int kMinReliablePoints = 200;

// High byte first, as in the rest of the protocol: 300 becomes 01 2C. Only the low 16 bits are
// kept.
std::vector<std::uint8_t> U16(int value) {
    return {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

// The reverse of U16: 01 2C gives 300. Nothing is checked here, so callers must test the parameter
// count before they read from it.
int U16At(const std::vector<std::uint8_t> &bytes, std::size_t at) {
    return bytes[at] * 256 + bytes[at + 1];
}

// The serial line carries the top four bits of each pixel, two pixels to a byte.
std::vector<std::uint8_t> PackImage(const Image &image) {
    // The image must hold two pixels for every packed byte. Pixels AB and CD become the single
    // byte AC, so the low four bits of each are lost.
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(kPackedImageBytes));
    for (std::size_t i = 0; i < packed.size(); ++i)
        packed[i] = static_cast<std::uint8_t>((image[2 * i] & 0xF0) | (image[2 * i + 1] >> 4));
    return packed;
}

// Pixels the host did not send stay light, as on a sensor without a finger.
Image UnpackImage(const std::vector<std::uint8_t> &packed) {
    Image image(static_cast<std::size_t>(kImageBytes), 0xFF);
    // The first test stops at the end of a short download, the second keeps a long one from
    // writing past the image. The byte AC gives the pixels A0 and C0.
    for (std::size_t i = 0; i < packed.size() && 2 * i + 1 < image.size(); ++i) {
        image[2 * i] = static_cast<std::uint8_t>(packed[i] & 0xF0);
        image[2 * i + 1] = static_cast<std::uint8_t>((packed[i] & 0x0F) << 4);
    }
    return image;
}

}  // namespace

Module::Module(ModuleOptions options)
    : options_(std::move(options)), store_(options_.pages), random_(options_.randomSeed) {
    for (Features &buffer : buffers_) buffer.assign(kFeatureBytes, 0);
    if (random_ == 0) random_ = 1;
    if (options_.baud >= 1 && options_.baud <= 12) baud_ = options_.baud;
    if (!options_.storePath.empty()) store_.Attach(options_.storePath, &storeError_);
}

// A short image is filled up with light pixels and a long one is cut, so image_ keeps the size
// that PackImage relies on. The image then counts as valid, and kGenChar accepts it without a
// capture.
void Module::SetImage(Image image) {
    image.resize(static_cast<std::size_t>(kImageBytes), 0xFF);
    image_ = std::move(image);
    imageValid_ = true;
}

// WriteRegister accepts no negative value, so -1 can stand for an unknown register number.
int Module::Register(int number) const {
    switch (number) {
        case kBaudRegister:
            return baud_;
        case kSecurityRegister:
            return securityLevel_;
        case kPacketRegister:
            return packetCode_;
        default:
            return -1;
    }
}

// Level 1 asks for a score of 60 and level 5 for 140, out of a possible 300. Matching, combining
// and searching all use this limit, so a change here moves all three.
int Module::Threshold() const {
    return 40 + 20 * securityLevel_;
}

// The reply goes out under replyAddress_, which Handle takes from the command, so that has to be
// set before any reply is built. The payload is the code followed by the data.
std::vector<std::uint8_t> Module::Ack(std::uint8_t code, const std::vector<std::uint8_t> &data) {
    std::vector<std::uint8_t> payload{code};
    payload.insert(payload.end(), data.begin(), data.end());
    return EncodeFrame(replyAddress_, kPidAck, payload);
}

std::vector<std::vector<std::uint8_t>> Module::Handle(const Frame &frame) {
    return Handle(frame, DataLink::Serial);
}

// Records the frame, then sorts it: data packets feed a waiting download, and commands go to
// Transfer first and to Command if it declines. The result is the frames to send in order; an
// empty list means the module stays silent.
std::vector<std::vector<std::uint8_t>> Module::Handle(const Frame &frame, DataLink link) {
    // A full record loses its oldest quarter at once, so the costly erase at the front is not
    // repeated for every frame and the record stays within its limit.
    if (received_.size() >= kFrameRecordLimit)
        received_.erase(received_.begin(),
                        received_.begin() + static_cast<std::ptrdiff_t>(kFrameRecordLimit / 4));
    // Recording comes before any check, so frames that the module ignores are in the record too.
    received_.push_back(frame);
    // Data packets get no reply. They are dropped when no download waits, and also when the
    // waiting one is raw, since its bytes come through PutRawDownload.
    if (frame.pid == kPidData || frame.pid == kPidEnd) {
        if (downloadTarget_ != Target::None && !downloadRaw_) TakeDownloadPacket(frame);
        return {};
    }
    if (frame.pid != kPidCommand || frame.payload.empty()) return {};
    // A command ends any download still waiting for its data.
    downloadTarget_ = Target::None;
    downloadBytes_.clear();
    // Replies carry the address the host used, whatever it was. lastCode_ below keeps the code as
    // it was sent, before the offset is removed.
    replyAddress_ = frame.address;
    lastCode_ = frame.payload[0];
    const std::vector<std::uint8_t> params(frame.payload.begin() + 1, frame.payload.end());
    // This test must come before the offset is removed. In the plus30 set, 0x36 with three
    // parameters falls through and becomes 0x06, kStoreChar; without parameters it clears the flag
    // in either set.
    if (frame.payload[0] == kClearFlag && params.empty()) {
        ++flagClears_;
        return {Ack(kOk)};
    }
    const std::uint8_t offset = options_.codeSet == CodeSet::Plus30 ? 0x30 : 0x00;
    // The subtraction wraps within a byte. An unshifted 0x01 sent to a plus30 module becomes 0xD1,
    // which is no known code, so it goes unanswered.
    const auto code = static_cast<std::uint8_t>(frame.payload[0] - offset);
    bool transfer = false;
    // The flag is needed because an empty list is also a proper result: an accepted transfer on
    // the raw link has no frames to send.
    auto frames = Transfer(code, params, link, &transfer);
    if (transfer) return frames;
    std::vector<std::uint8_t> reply = Command(code, params);
    // A code outside the module's set: a real module stays silent.
    if (reply.empty()) return {};
    return {std::move(reply)};
}

// Handles the instructions that have a data phase. Malformed parameters are answered with an
// acknowledgement on both links, but an accepted request gives frames only on the serial link; on
// the raw link the bytes move through TakeRawUpload and PutRawDownload.
std::vector<std::vector<std::uint8_t>> Module::Transfer(std::uint8_t code,
                                                        const std::vector<std::uint8_t> &params,
                                                        DataLink link, bool *handled) {
    *handled = true;
    const bool serial = link == DataLink::Serial;
    switch (code) {
        case kUpChar:
            if (params.size() != 1 || !ValidBuffer(params[0])) return {Ack(kPacketError)};
            return Upload(featureBuffer(params[0]), link);
        case kDownChar:
            if (params.size() != 1 || !ValidBuffer(params[0])) return {Ack(kPacketError)};
            // The download is set up before the acknowledgement is returned, so the first data
            // packet after it already finds its target.
            BeginDownload(Target::FeatureBuffer, params[0], kFeatureBytes, link);
            if (!serial) return {};
            return {Ack(kOk)};
        case kReadInfPage:
            if (!params.empty()) return {Ack(kPacketError)};
            return Upload(InfoPage(), link);
        case kUpImage:
            if (!params.empty()) return {Ack(kPacketError)};
            // The raw link carries a whole byte per pixel, 73728 in all, while the serial line
            // gets the packed form. kDownImage expects the same two sizes.
            return Upload(serial ? PackImage(image_) : image_, link);
        case kDownImage:
            if (!params.empty()) return {Ack(kPacketError)};
            BeginDownload(Target::ImageBuffer, 0, serial ? kPackedImageBytes : kImageBytes, link);
            if (!serial) return {};
            return {Ack(kOk)};
        default:
            *handled = false;
            return {};
    }
}

// On the serial link this builds the complete answer, the acknowledgement and then the data
// packets, and applies at most one data fault to it. On the raw link it only puts the bytes aside.
std::vector<std::vector<std::uint8_t>> Module::Upload(std::vector<std::uint8_t> bytes,
                                                      DataLink link) {
    if (link == DataLink::Raw) {
        // Whatever an earlier raw upload left unread is replaced.
        rawUpload_.assign(bytes.begin(), bytes.end());
        return {};
    }
    Fault fault;
    bool faulty = false;
    // A queued fault is used up by one upload, even when its packet number is never reached. The
    // persistent fault applies only while the queue is empty.
    if (!dataFaults_.empty()) {
        fault = dataFaults_.front();
        dataFaults_.pop_front();
        faulty = true;
    } else if (persistentData_) {
        fault = persistentDataFault_;
        faulty = true;
    }
    // Packet numbers in faults count from 1, like the loop below.
    auto hits = [&](Fault::Kind kind, int number) {
        return faulty && fault.kind == kind && fault.count == number;
    };
    std::vector<std::vector<std::uint8_t>> frames{Ack(kOk)};
    const auto size = static_cast<std::size_t>(PacketSize());
    std::size_t at = 0;
    // The loop ends at the last packet or at a silence fault. With a packet size of 128, 512
    // feature bytes give four packets, the fourth marked as the end; empty input would still give
    // one empty end packet.
    for (int number = 1;; ++number) {
        // A count of 2 lets packets 1 and 2 out; a count of 0 leaves only the acknowledgement.
        if (faulty && fault.kind == Fault::Kind::DataSilence && number > fault.count) break;
        const std::size_t take = std::min(size, bytes.size() - at);
        // An exact multiple of the packet size makes the last full packet the end packet, so no
        // empty one follows.
        const bool last = at + take == bytes.size();
        std::vector<std::uint8_t> payload(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(at + take));
        at += take;
        if (hits(Fault::Kind::DataAck, number)) {
            const std::uint8_t code = fault.bytes.empty() ? kPacketError : fault.bytes[0];
            frames.push_back(EncodeFrame(replyAddress_, kPidAck, {code}));
        }
        // The extra bytes are added before encoding, so the length field and checksum agree with
        // the longer payload. They do not move the read position, and later packets keep their
        // proper contents.
        if (hits(Fault::Kind::DataOverLong, number))
            payload.insert(payload.end(), Fault::kOverLongExtra, 0x5A);
        frames.push_back(EncodeFrame(replyAddress_, last ? kPidEnd : kPidData, payload));
        // The last byte of a frame is the low half of its checksum. Adding one, with FF wrapping
        // to 00, makes it wrong in every case.
        if (hits(Fault::Kind::DataBadChecksum, number))
            frames.back().back() = static_cast<std::uint8_t>(frames.back().back() + 1);
        if (last) break;
    }
    return frames;
}

// Sets all the state of a download together. It lasts until FinishDownload runs or the next
// command abandons it.
void Module::BeginDownload(Target target, int bufferId, std::size_t expected, DataLink link) {
    downloadTarget_ = target;
    downloadBuffer_ = bufferId;
    downloadRaw_ = link == DataLink::Raw;
    downloadExpected_ = expected;
    downloadBytes_.clear();
}

void Module::TakeDownloadPacket(const Frame &frame) {
    // Bytes beyond the buffer's size are dropped.
    for (std::uint8_t byte : frame.payload) {
        if (downloadBytes_.size() >= downloadExpected_) break;
        downloadBytes_.push_back(byte);
    }
    // Only the end packet completes a serial download: a full buffer still waits for it, and a
    // short one is accepted when it comes.
    if (frame.pid == kPidEnd) FinishDownload();
}

// Puts the collected bytes in their place, for both links. The target is reset at the end, so data
// that arrives later is ignored.
void Module::FinishDownload() {
    if (downloadTarget_ == Target::FeatureBuffer) {
        Features features = downloadBytes_;
        // Missing bytes become zero, because the rest of the module expects feature buffers of
        // exactly kFeatureBytes.
        features.resize(static_cast<std::size_t>(kFeatureBytes), 0);
        featureBuffer(downloadBuffer_) = std::move(features);
    } else if (downloadTarget_ == Target::ImageBuffer) {
        // Raw bytes are whole pixels, while serial ones hold two pixels each and must be unpacked
        // first.
        if (downloadRaw_) {
            SetImage(downloadBytes_);
        } else {
            image_ = UnpackImage(downloadBytes_);
            imageValid_ = true;
        }
    }
    ++downloads_;
    downloadTarget_ = Target::None;
    downloadBytes_.clear();
}

// Hands out the upload piece by piece and removes what it returns. With 512 bytes waiting and a
// max of 200, the calls give 200, 200, 112 and then nothing.
std::vector<std::uint8_t> Module::TakeRawUpload(std::size_t max) {
    const std::size_t count = std::min(max, rawUpload_.size());
    std::vector<std::uint8_t> bytes(rawUpload_.begin(),
                                    rawUpload_.begin() + static_cast<std::ptrdiff_t>(count));
    rawUpload_.erase(rawUpload_.begin(), rawUpload_.begin() + static_cast<std::ptrdiff_t>(count));
    return bytes;
}

// Zero means that no raw download is waiting. A waiting one is never at zero, since PutRawDownload
// finishes it as soon as the last byte is in.
std::size_t Module::RawDownloadExpected() const {
    if (downloadTarget_ == Target::None || !downloadRaw_) return 0;
    return downloadExpected_ - downloadBytes_.size();
}

// A raw download has no end packet, so it completes by count alone. Bytes beyond the expected
// number are dropped.
void Module::PutRawDownload(const std::uint8_t *data, std::size_t count) {
    if (downloadTarget_ == Target::None || !downloadRaw_ || data == nullptr) return;
    const std::size_t take = std::min(count, downloadExpected_ - downloadBytes_.size());
    downloadBytes_.insert(downloadBytes_.end(), data, data + take);
    if (downloadBytes_.size() == downloadExpected_) FinishDownload();
}

void Module::InjectDataFault(const Fault &fault) {
    dataFaults_.push_back(fault);
}

void Module::SetPersistentDataFault(const Fault &fault) {
    persistentData_ = true;
    persistentDataFault_ = fault;
}

void Module::ClearDataFaults() {
    dataFaults_.clear();
    persistentData_ = false;
}

std::vector<std::uint8_t> Module::InfoPage() const {
    std::vector<std::uint8_t> page(static_cast<std::size_t>(kInfoPageBytes));
    // A filler pattern cut to eight bits: position 40 gives 283, stored as 27. The name and the
    // settings overwrite the first 37 bytes.
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const std::string name = "krt-sim fingerprint module";
    // The name has 26 characters, which leaves six zeros after it. It must stay within 32 or the
    // settings would overwrite its end.
    std::fill(page.begin(), page.begin() + 32, 0);
    std::copy(name.begin(), name.end(), page.begin());
    // These are the values at the time of the request. The page count is stored high byte first,
    // so 1000 pages read 03 E8.
    const std::vector<std::uint8_t> settings{
        static_cast<std::uint8_t>(store_.pages() >> 8),
        static_cast<std::uint8_t>(store_.pages()),
        static_cast<std::uint8_t>(securityLevel_),
        static_cast<std::uint8_t>(packetCode_),
        static_cast<std::uint8_t>(baud_),
    };
    std::copy(settings.begin(), settings.end(), page.begin() + 32);
    return page;
}

// Carries out the instructions that are answered by a single acknowledgement. Each case checks the
// exact parameter count before it reads a parameter, and an unknown code returns an empty reply.
std::vector<std::uint8_t> Module::Command(std::uint8_t code,
                                          const std::vector<std::uint8_t> &params) {
    auto takes = [&params](std::size_t count) { return params.size() == count; };
    switch (code) {
        case kGetImage:
            if (!takes(0)) return Ack(kPacketError);
            if (options_.finger == 0) {
                // The previous capture is replaced, so an image upload now shows an empty sensor
                // and kGenChar refuses to work until a new image arrives.
                image_ = BlankImage();
                imageValid_ = false;
                return Ack(kNoFinger);
            }
            // The capture number goes up with each successful capture, so the same finger gives a
            // slightly different image every time.
            image_ = FingerImage(options_.finger, ++captures_);
            imageValid_ = true;
            return Ack(kOk);

        case kGenChar: {
            if (!takes(1) || !ValidBuffer(params[0])) return Ack(kPacketError);
            if (!imageValid_) return Ack(kNoValidImage);
            int reliable = 0;
            Features features = ExtractFeatures(image_, &reliable);
            // At least 200 of the 2048 points must be reliable. On refusal the feature buffer
            // keeps what it held before.
            if (reliable < kMinReliablePoints) return Ack(kTooFewPoints);
            featureBuffer(params[0]) = std::move(features);
            return Ack(kOk);
        }

        case kMatch: {
            if (!takes(0)) return Ack(kPacketError);
            const int score = MatchScore(featureBuffer(1), featureBuffer(2));
            // The score is sent with a failed match as well, so the host can see how far off it
            // was.
            return Ack(score >= Threshold() ? kOk : kNoMatch, U16(score));
        }

        case kSearch:
        case kHighSpeedSearch:
            return Search(params);

        case kRegModule: {
            if (!takes(0)) return Ack(kPacketError);
            if (MatchScore(featureBuffer(1), featureBuffer(2)) < Threshold())
                return Ack(kCombineFailed);
            const Features combined = Combine(featureBuffer(1), featureBuffer(2));
            // Both buffers receive the template, so a following kStoreChar may name either one.
            featureBuffer(1) = combined;
            featureBuffer(2) = combined;
            return Ack(kOk);
        }

        case kStoreChar: {
            if (!takes(3) || !ValidBuffer(params[0])) return Ack(kPacketError);
            const int page = U16At(params, 1);
            // Pages count from 0, so in a library of 1000 the number 1000 is already out of range.
            if (page >= store_.pages()) return Ack(kPageOutOfRange);
            return Ack(store_.Store(page, featureBuffer(params[0])) ? kOk : kFlashError);
        }

        case kLoadChar: {
            if (!takes(3) || !ValidBuffer(params[0])) return Ack(kPacketError);
            const int page = U16At(params, 1);
            if (page >= store_.pages()) return Ack(kPageOutOfRange);
            const Features *stored = store_.At(page);
            // An empty page leaves the feature buffer untouched.
            if (stored == nullptr) return Ack(kEmptyPage);
            featureBuffer(params[0]) = *stored;
            return Ack(kOk);
        }

        case kDelChar: {
            if (!takes(4)) return Ack(kPacketError);
            const int first = U16At(params, 0);
            const int count = U16At(params, 2);
            // The sum is an int, so two 16-bit values cannot wrap. A range may end exactly at the
            // last page: 990 with a count of 10 fits in 1000 pages.
            if (first + count > store_.pages()) return Ack(kPageOutOfRange);
            return Ack(store_.Delete(first, count) ? kOk : kFlashError);
        }

        case kEmpty:
            if (!takes(0)) return Ack(kPacketError);
            return Ack(store_.Clear() ? kOk : kFlashError);

        case kTemplateNum:
            if (!takes(0)) return Ack(kPacketError);
            return Ack(kOk, U16(store_.Count()));

        case kReadIndexTable: {
            if (!takes(1)) return Ack(kPacketError);
            // Rounds up so that a partly used last block can be read: if a block covered 256
            // pages, 1000 pages would need 4.
            const int blocks = (store_.pages() + kPagesPerIndexBlock - 1) / kPagesPerIndexBlock;
            if (params[0] >= blocks) return Ack(kPageOutOfRange);
            return Ack(kOk, store_.IndexBlock(params[0]));
        }

        case kWriteRegister:
            if (!takes(2)) return Ack(kPacketError);
            return WriteRegister(params[0], params[1]);

        case kSetPwd:
            if (!takes(4)) return Ack(kPacketError);
            for (std::size_t i = 0; i < 4; ++i) options_.password[i] = params[i];
            return Ack(kOk);

        case kVfyPwd: {
            if (!takes(4)) return Ack(kPacketError);
            const bool match =
                params[0] == options_.password[0] && params[1] == options_.password[1] &&
                params[2] == options_.password[2] && params[3] == options_.password[3];
            return Ack(match ? kOk : kWrongPassword);
        }

        case kGetRandom: {
            if (!takes(0)) return Ack(kPacketError);
            std::vector<std::uint8_t> bytes;
            for (int i = 0; i < kRandomBytes; ++i) {
                // The state carries over from one request to the next, so one seed gives the same
                // sequence of bytes in each run.
                random_ ^= random_ << 13;
                random_ ^= random_ >> 17;
                random_ ^= random_ << 5;
                bytes.push_back(static_cast<std::uint8_t>(random_ >> 24));
            }
            return Ack(kOk, bytes);
        }

        case kWriteInfo:
            // One byte for the page number, then a complete page; partial writes are refused.
            if (!takes(1 + kNotepadPageBytes)) return Ack(kPacketError);
            if (params[0] >= kNotepadPages) return Ack(kBadNotepadPage);
            for (std::size_t i = 0; i < kNotepadPageBytes; ++i)
                notepad_[params[0]][i] = params[1 + i];
            return Ack(kOk);

        case kReadInfo:
            if (!takes(1)) return Ack(kPacketError);
            if (params[0] >= kNotepadPages) return Ack(kBadNotepadPage);
            return Ack(kOk, std::vector<std::uint8_t>(notepad_[params[0]].begin(),
                                                      notepad_[params[0]].end()));

        case kUserDefine:
            if (!takes(2)) return Ack(kPacketError);
            userDefined_.emplace_back(params[0], params[1]);
            return Ack(kOk);

        case kBurn:
            if (!takes(1)) return Ack(kPacketError);
            // The module stays armed until a kBurnConfirm arrives, whatever other commands come in
            // between.
            burnArmed_ = true;
            return Ack(kOk);

        case kBurnConfirm:
            // Burning completes only when the first burn instruction came before it.
            if (!takes(1)) return Ack(kPacketError);
            if (!burnArmed_) return Ack(kBurnFailed);
            // Disarming here means that each confirmation needs a burn instruction of its own.
            // Success is reported as kBurnDone, not kOk.
            burnArmed_ = false;
            ++burns_;
            return Ack(kBurnDone);

        case kSleep:
            // The simulated module goes on answering: the next command wakes it.
            if (!takes(0)) return Ack(kPacketError);
            ++sleeps_;
            return Ack(kOk);

        default:
            return {};
    }
}

std::vector<std::uint8_t> Module::Search(const std::vector<std::uint8_t> &params) {
    // Sent in place of page and score, so the out-of-range and not-found replies are as long as a
    // successful one.
    const std::vector<std::uint8_t> nothing{0, 0, 0, 0};
    if (params.size() != 5 || !ValidBuffer(params[0])) return Ack(kPacketError);
    const int first = U16At(params, 1);
    const int count = U16At(params, 3);
    // Only the first page has to exist. A count that runs past the end is cut by the loop, so a
    // host may ask for more pages than there are.
    if (first >= store_.pages()) return Ack(kPageOutOfRange, nothing);
    const Features &probe = featureBuffer(params[0]);
    int bestPage = -1;
    int bestScore = -1;
    for (int page = first; page < first + count && page < store_.pages(); ++page) {
        const Features *stored = store_.At(page);
        if (stored == nullptr) continue;
        const int score = MatchScore(probe, *stored);
        // The comparison is strict, so of several pages with the same score the lowest one wins.
        // Starting at -1 lets even a score of 0 count as a first candidate.
        if (score > bestScore) {
            bestScore = score;
            bestPage = page;
        }
    }
    if (bestPage < 0 || bestScore < Threshold()) return Ack(kNotFound, nothing);
    // Page first, then score: page 5 with score 300 is sent as 00 05 01 2C.
    std::vector<std::uint8_t> data = U16(bestPage);
    const std::vector<std::uint8_t> score = U16(bestScore);
    data.insert(data.end(), score.begin(), score.end());
    return Ack(kOk, data);
}

// A refused value leaves the register as it was, and an unknown register gets a different code
// from a bad value.
std::vector<std::uint8_t> Module::WriteRegister(int number, int value) {
    switch (number) {
        case kBaudRegister:
            if (value < 1 || value > 12) return Ack(kBadRegisterValue);
            baud_ = value;
            return Ack(kOk);
        case kSecurityRegister:
            // Threshold depends on this range: levels 1 to 5 give limits from 60 to 140.
            if (value < 1 || value > 5) return Ack(kBadRegisterValue);
            securityLevel_ = value;
            return Ack(kOk);
        case kPacketRegister:
            if (value < 0 || value > 3) return Ack(kBadRegisterValue);
            packetCode_ = value;
            return Ack(kOk);
        default:
            return Ack(kBadRegister);
    }
}

}  // namespace krt::sim
