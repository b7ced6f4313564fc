/* SPDX-License-Identifier: MIT */
// A simulated fingerprint module: it takes host frames and answers as a module would. It is a
// peer of the library, not a mock of it: it knows the instruction codes and replies, nothing of
// the library's code. Transport-independent; PtyServer serves it over a pseudo-terminal.
//
// What it holds: an image buffer, three feature buffers, a template library of a configurable
// number of pages (optionally kept in a file) with its index table, 16 notepad pages of 32
// bytes, the baud, security-level and packet-size registers, the password, and a record of the
// user-defined commands and of the burn, flag-clearing and sleep instructions it was sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "fault.h"
#include "fingers.h"
#include "frame_codec.h"
#include "template_store.h"

namespace krt::sim {

enum class CodeSet {
    Base,    // answers the base instruction codes
    Plus30,  // answers the base codes plus 0x30
};

struct ModuleOptions {
    std::array<std::uint8_t, 4> password{0, 0, 0, 0};
    CodeSet codeSet = CodeSet::Base;
    // The finger on the sensor: 0 for none, otherwise a finger id that selects a
    // deterministic synthetic image.
    int finger = 1;
    // Pages of the template library.
    int pages = 1000;
    // The file the template library is kept in ("" for none: it lives in memory only).
    std::string storePath;
    // Seed of the random bytes the module hands out.
    std::uint32_t randomSeed = 0x2545F491;
    // The baud register at the start, in units of 9600 (1..12).
    int baud = 6;
};

// `module` with its baud register at a line rate of its own (bits per second; 0: any rate,
// the register as it is), so that the register tells the rate the module answers at.
inline ModuleOptions AtLineRate(ModuleOptions module, std::uint32_t baud) {
    if (baud >= 9600 && baud <= 12 * 9600 && baud % 9600 == 0)
        module.baud = static_cast<int>(baud / 9600);
    return module;
}

// Confirmation codes the module answers with.
inline constexpr std::uint8_t kOk = 0x00;
inline constexpr std::uint8_t kPacketError = 0x01;
inline constexpr std::uint8_t kNoFinger = 0x02;
inline constexpr std::uint8_t kTooFewPoints = 0x07;
inline constexpr std::uint8_t kNoMatch = 0x08;
inline constexpr std::uint8_t kNotFound = 0x09;
inline constexpr std::uint8_t kCombineFailed = 0x0A;
inline constexpr std::uint8_t kPageOutOfRange = 0x0B;
inline constexpr std::uint8_t kEmptyPage = 0x0C;
inline constexpr std::uint8_t kWrongPassword = 0x13;
inline constexpr std::uint8_t kNoValidImage = 0x15;
inline constexpr std::uint8_t kFlashError = 0x18;
inline constexpr std::uint8_t kBadRegister = 0x1A;
inline constexpr std::uint8_t kBadRegisterValue = 0x1B;
inline constexpr std::uint8_t kBadNotepadPage = 0x1C;
inline constexpr std::uint8_t kBurnDone = 0xF0;
inline constexpr std::uint8_t kBurnFailed = 0xF6;

inline constexpr int kFeatureBuffers = 3;  // numbered 1..3
inline constexpr int kInfoPageBytes = 512;
// An image on the serial line: two pixels to a byte, the first in the high nibble.
inline constexpr int kPackedImageBytes = kImageBytes / 2;
inline constexpr int kNotepadPages = 16;
inline constexpr int kNotepadPageBytes = 32;
inline constexpr int kRandomBytes = 4;

// The record of received frames keeps the latest ones only: at most this many, and after it
// was full at least three quarters of it (the oldest quarter goes at once, so that a flood of
// frames costs no more than a copy now and then).
inline constexpr std::size_t kFrameRecordLimit = 4096;

// Register numbers and their defaults.
inline constexpr int kBaudRegister = 4;      // baud rate in units of 9600, 1..12
inline constexpr int kSecurityRegister = 5;  // 1..5: the higher, the higher the score needed
inline constexpr int kPacketRegister = 6;    // data packets of 32 << value bytes, 0..3

// How the data of a bulk transfer moves: in PID_DATA/PID_END packets on the serial line
// (images at 4 bits a pixel), or raw on the USB and mass-storage links (8 bits a pixel, no
// packets, no acknowledgement of the command).
enum class DataLink { Serial, Raw };

class Module {
public:
    explicit Module(ModuleOptions options = {});

    // Answers one host frame on the serial line: the frames to send back, in order (none for
    // a command the module's code set does not know, or for a data packet). An upload command
    // is answered by its acknowledgement followed by the data packets; a download command by
    // its acknowledgement, after which the module takes the host's data packets.
    std::vector<std::vector<std::uint8_t>> Handle(const Frame &frame);

    // Answers one host frame. With DataLink::Raw an upload command (template, information
    // page, image, either code set) sends no acknowledgement and queues its bytes for
    // TakeRawUpload(); a download command sends none either and makes the module expect
    // RawDownloadExpected() bytes, delivered with PutRawDownload(). A refused transfer (an
    // unknown feature buffer) answers with its acknowledgement on either link.
    std::vector<std::vector<std::uint8_t>> Handle(const Frame &frame, DataLink link);
    // The bytes of the last raw upload not yet taken (empty when none); takes up to `max`.
    std::vector<std::uint8_t> TakeRawUpload(std::size_t max = SIZE_MAX);
    // Bytes a raw download still expects (0 when none is pending).
    std::size_t RawDownloadExpected() const;
    // Delivers raw download bytes; the download completes when the expected count arrived
    // (bytes beyond it are dropped).
    void PutRawDownload(const std::uint8_t *data, std::size_t count);

    // A fault for the data phase of the next serial upload (one of the Data... kinds), or for
    // every one from now on; ClearDataFaults drops both.
    void InjectDataFault(const Fault &fault);
    void SetPersistentDataFault(const Fault &fault);
    void ClearDataFaults();

    // The information page the module hands out (kInfoPageBytes): a name, the settings, then
    // a fixed pattern. Rebuilt from the current settings at each request.
    std::vector<std::uint8_t> InfoPage() const;

    // Completed downloads since the start (templates and images, on either link).
    int downloads() const { return downloads_; }

    ModuleOptions &options() { return options_; }
    // The frames received, oldest first (the latest of them: see kFrameRecordLimit).
    const std::vector<Frame> &received() const { return received_; }
    std::uint8_t lastCode() const { return lastCode_; }

    // Why the template library file could not be used ("" when it could, or when none was
    // named). The module then keeps its library in memory only.
    const std::string &storeError() const { return storeError_; }

    // The image buffer (kImageBytes) and whether it holds a finger image.
    const Image &image() const { return image_; }
    void SetImage(Image image);
    bool imageValid() const { return imageValid_; }

    // Feature buffer 1..kFeatureBuffers (kFeatureBytes each).
    Features &featureBuffer(int id) { return buffers_[static_cast<std::size_t>(id - 1)]; }
    TemplateStore &store() { return store_; }

    int Register(int number) const;
    // Payload bytes of one data packet, as register 6 sets them.
    int PacketSize() const { return 32 << Register(kPacketRegister); }
    // The score a match or a search needs at the current security level.
    int Threshold() const;

    const std::array<std::uint8_t, kNotepadPageBytes> &notepad(int page) const {
        return notepad_[static_cast<std::size_t>(page)];
    }

    // Every user-defined command (sub-code, value) in order (sub-codes 3 and 4 drive the
    // LEDs, 5 the sounder).
    const std::vector<std::pair<int, int>> &userDefined() const { return userDefined_; }

    int burns() const { return burns_; }
    int flagClears() const { return flagClears_; }
    int sleeps() const { return sleeps_; }

private:
    // What a pending download fills when it completes.
    enum class Target { None, FeatureBuffer, ImageBuffer };

    std::vector<std::vector<std::uint8_t>> Transfer(std::uint8_t code,
                                                    const std::vector<std::uint8_t> &params,
                                                    DataLink link, bool *handled);
    std::vector<std::vector<std::uint8_t>> Upload(std::vector<std::uint8_t> bytes, DataLink link);
    void BeginDownload(Target target, int bufferId, std::size_t expected, DataLink link);
    void TakeDownloadPacket(const Frame &frame);
    void FinishDownload();
    std::vector<std::uint8_t> Ack(std::uint8_t code, const std::vector<std::uint8_t> &data = {});
    std::vector<std::uint8_t> Command(std::uint8_t code, const std::vector<std::uint8_t> &params);
    std::vector<std::uint8_t> Search(const std::vector<std::uint8_t> &params);
    std::vector<std::uint8_t> WriteRegister(int number, int value);
    bool ValidBuffer(int id) const { return id >= 1 && id <= kFeatureBuffers; }

    ModuleOptions options_;
    std::vector<Frame> received_;
    std::uint32_t replyAddress_ = 0xFFFFFFFF;
    std::uint8_t lastCode_ = 0;

    Image image_ = BlankImage();
    bool imageValid_ = false;
    std::uint32_t captures_ = 0;
    std::array<Features, kFeatureBuffers> buffers_;
    TemplateStore store_;
    std::string storeError_;
    std::array<std::array<std::uint8_t, kNotepadPageBytes>, kNotepadPages> notepad_{};
    int baud_ = 6;
    int securityLevel_ = 3;
    int packetCode_ = 2;
    std::uint32_t random_;
    std::vector<std::pair<int, int>> userDefined_;
    bool burnArmed_ = false;
    int burns_ = 0;
    int flagClears_ = 0;
    int sleeps_ = 0;

    std::deque<std::uint8_t> rawUpload_;
    Target downloadTarget_ = Target::None;
    int downloadBuffer_ = 0;
    bool downloadRaw_ = false;
    std::size_t downloadExpected_ = 0;
    std::vector<std::uint8_t> downloadBytes_;
    int downloads_ = 0;
    std::deque<Fault> dataFaults_;
    bool persistentData_ = false;
    Fault persistentDataFault_;
};

}  // namespace krt::sim
