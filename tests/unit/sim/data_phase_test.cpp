// SPDX-License-Identifier: MIT
// The simulated module's bulk transfers: the raw data phases of the USB and mass-storage links
// (no acknowledgement, bytes taken and delivered through the module's own calls), the packets
// of the serial line in both directions and both code sets, and the faults of a data phase.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "fingers.h"
#include "module.h"

namespace krt::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Drives a Module with Frame values and looks at what Handle returns. With DataLink::Raw an
// accepted transfer returns no frames, and its bytes move through TakeRawUpload and
// PutRawDownload. Without that argument the replies are serial frames, which Decode and Collect
// turn back into packets and bytes. A download always needs its command first, because that opens
// the transfer which later bytes or packets fill. Most tests repeat their steps for both code
// sets.
Frame Command(const Bytes &payload, std::uint8_t pid = 0x01) {
    Frame frame;
    frame.address = 0xFFFFFFFF;
    frame.pid = pid;
    frame.payload = payload;
    return frame;
}

// Decodes the frames the module sent; a frame the codec refuses comes back as nullopt.
std::vector<std::optional<Frame>> Decode(const std::vector<Bytes> &replies) {
    std::vector<std::optional<Frame>> frames;
    for (const Bytes &reply : replies) {
        // A new reader for each reply keeps a damaged frame from disturbing the decoding of the
        // next one.
        FrameReader reader;
        std::optional<Frame> frame;
        // Only the result of the last byte is kept, so a frame counts only if it is complete
        // exactly at the end of its reply.
        for (std::uint8_t byte : reply) frame = reader.Feed(byte);
        frames.push_back(frame);
    }
    return frames;
}

// Fills bytes with i * 31 + seed modulo 256, so seed 5 starts 5, 36, 67. Neighbouring bytes
// differ, which makes a shifted or dropped byte show, and different seeds give different contents.
Bytes Pattern(std::size_t count, int seed) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + static_cast<std::size_t>(seed));
    return bytes;
}

// Pairs a code set with the distance of its command codes from the base set, so that tests can be
// written with base codes alone.
struct CodeSetCase {
    CodeSet set;
    std::uint8_t offset;
};
const CodeSetCase kCodeSets[] = {{CodeSet::Base, 0x00}, {CodeSet::Plus30, 0x30}};

// Sets only the code set and the page count. The packet size keeps its default of 128 bytes, which
// the serial download and fault tests count on.
Module MakeModule(CodeSet set) {
    ModuleOptions options;
    options.codeSet = set;
    options.pages = 50;
    return Module(options);
}

// Shifts the command code and nothing else: 0x08 becomes 0x38 in Plus30, while the arguments
// behind it stay the same. The sum is an int, hence the cast.
std::uint8_t Code(std::uint8_t base, const CodeSetCase &c) {
    return static_cast<std::uint8_t>(base + c.offset);
}

TEST(SimRawData, UploadsQueueTheirBytesWithoutAnAcknowledgement) {
    for (const CodeSetCase &c : kCodeSets) {
        Module m = MakeModule(c.set);
        const Bytes features = Pattern(kFeatureBytes, 5);
        m.featureBuffer(2) = features;
        // An empty result means that neither an acknowledgement nor a data packet was framed; the
        // bytes wait in the module's queue.
        EXPECT_TRUE(m.Handle(Command({Code(0x08, c), 2}), DataLink::Raw).empty());
        // Taken in pieces, as a link moves it in blocks.
        Bytes taken = m.TakeRawUpload(200);
        EXPECT_EQ(taken.size(), 200u);
        // Without a count the call takes everything left, so the two pieces together must give the
        // whole template in order.
        const Bytes rest = m.TakeRawUpload();
        taken.insert(taken.end(), rest.begin(), rest.end());
        EXPECT_EQ(taken, features);
        // Taking the bytes removes them from the queue; leftovers would end up in front of the
        // next upload.
        EXPECT_TRUE(m.TakeRawUpload().empty());

        EXPECT_TRUE(m.Handle(Command({Code(0x16, c)}), DataLink::Raw).empty());
        EXPECT_EQ(m.TakeRawUpload(), m.InfoPage());

        m.SetImage(FingerImage(3, 1));
        EXPECT_TRUE(m.Handle(Command({Code(0x0A, c)}), DataLink::Raw).empty());
        EXPECT_EQ(m.TakeRawUpload(), FingerImage(3, 1));  // all 8 bits of every pixel
    }
}

TEST(SimRawData, DownloadsFillTheBufferWhenTheExpectedCountArrived) {
    for (const CodeSetCase &c : kCodeSets) {
        Module m = MakeModule(c.set);
        EXPECT_EQ(m.RawDownloadExpected(), 0u);
        EXPECT_TRUE(m.Handle(Command({Code(0x09, c), 3}), DataLink::Raw).empty());
        ASSERT_EQ(m.RawDownloadExpected(), static_cast<std::size_t>(kFeatureBytes));
        Bytes sent = Pattern(kFeatureBytes + 10, 9);
        m.PutRawDownload(sent.data(), 100);
        // The expected count is what is still missing, not the total: 512 - 100 = 412.
        EXPECT_EQ(m.RawDownloadExpected(), kFeatureBytes - 100u);
        EXPECT_EQ(m.downloads(), 0);
        // Of these 422 bytes the module needs 412. The rest must be dropped rather than run past
        // the buffer or open another transfer.
        m.PutRawDownload(sent.data() + 100, sent.size() - 100);  // 10 bytes too many
        EXPECT_EQ(m.RawDownloadExpected(), 0u);
        EXPECT_EQ(m.downloads(), 1);
        // Cuts off the ten surplus bytes before the comparison.
        sent.resize(kFeatureBytes);
        EXPECT_EQ(m.featureBuffer(3), sent);

        const Image image = FingerImage(7, 2);
        EXPECT_TRUE(m.Handle(Command({Code(0x0B, c)}), DataLink::Raw).empty());
        ASSERT_EQ(m.RawDownloadExpected(), static_cast<std::size_t>(kImageBytes));
        // A raw image has one byte per pixel and arrives unpacked, so it must come back bit for
        // bit.
        m.PutRawDownload(image.data(), image.size());
        EXPECT_EQ(m.image(), image);
        EXPECT_TRUE(m.imageValid());
    }
}

TEST(SimRawData, ACommandAbandonsAPendingDownloadAndARefusalIsAcknowledged) {
    Module m = MakeModule(CodeSet::Base);
    // A copy, not a reference, so it still holds the old contents if the module changes its
    // buffer.
    const Features before = m.featureBuffer(1);
    m.Handle(Command({0x09, 1}), DataLink::Raw);
    const Bytes part = Pattern(100, 1);
    m.PutRawDownload(part.data(), part.size());
    // A command without a data phase is acknowledged even on a raw link. It also drops the open
    // download, whose 100 bytes must never reach the buffer.
    EXPECT_EQ(Decode(m.Handle(Command({0x1D}), DataLink::Raw)).size(), 1u);
    EXPECT_EQ(m.RawDownloadExpected(), 0u);
    m.PutRawDownload(part.data(), part.size());  // nothing pending: ignored
    EXPECT_EQ(m.featureBuffer(1), before);
    EXPECT_EQ(m.downloads(), 0);

    // Buffer 4 does not exist: the module says so even on a raw link.
    for (std::uint8_t code : {0x08, 0x09}) {
        const auto frames = Decode(m.Handle(Command({code, 4}), DataLink::Raw));
        ASSERT_EQ(frames.size(), 1u);
        ASSERT_TRUE(frames[0].has_value());
        EXPECT_EQ(frames[0]->pid, 0x07);
        EXPECT_EQ(frames[0]->payload, Bytes{kPacketError});
    }
    // The refused 0x09 must not leave a download open, or the next raw bytes would be taken as its
    // data.
    EXPECT_EQ(m.RawDownloadExpected(), 0u);
}

// Reassembles a serial upload: the acknowledgement's code, then every data packet's payload
// in order, with the packet identifiers seen.
struct SerialUpload {
    // Stays -1 when no acknowledgement could be decoded, which keeps that case apart from the
    // success code 0.
    int ackCode = -1;
    std::vector<std::uint8_t> pids;
    std::vector<std::size_t> sizes;
    Bytes bytes;
};

SerialUpload Collect(const std::vector<Bytes> &replies) {
    SerialUpload up;
    const auto frames = Decode(replies);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The ASSERT macros return without a value and so cannot be used in a function that
        // returns one. EXPECT records the failure and the next line skips the frame.
        EXPECT_TRUE(frames[i].has_value()) << "frame " << i;
        if (!frames[i]) continue;
        // The first frame must be the acknowledgement; its code is kept apart and never mixed into
        // the transferred bytes.
        if (i == 0) {
            EXPECT_EQ(frames[i]->pid, 0x07);
            up.ackCode = frames[i]->payload.at(0);
            continue;
        }
        up.pids.push_back(frames[i]->pid);
        up.sizes.push_back(frames[i]->payload.size());
        up.bytes.insert(up.bytes.end(), frames[i]->payload.begin(), frames[i]->payload.end());
    }
    return up;
}

TEST(SimSerialData, UploadsGoInPacketsOfTheRegisteredSizeClosedByAnEndPacket) {
    struct Case {
        int packetCode;
        std::size_t templatePackets;
    };
    // Each step of the packet code doubles the size and halves the packet count: a 512-byte
    // template takes 16 packets of 32 bytes at code 0 and 2 of 256 at code 3.
    for (const Case pc : {Case{0, 16}, Case{1, 8}, Case{2, 4}, Case{3, 2}}) {
        for (const CodeSetCase &c : kCodeSets) {
            Module m = MakeModule(c.set);
            // Must come before PacketSize is read and before the upload, since both depend on the
            // size set here.
            m.Handle(Command({Code(0x0E, c), 6, static_cast<std::uint8_t>(pc.packetCode)}));
            const auto size = static_cast<std::size_t>(m.PacketSize());
            m.featureBuffer(1) = Pattern(kFeatureBytes, 2);

            const SerialUpload up = Collect(m.Handle(Command({Code(0x08, c), 1})));
            EXPECT_EQ(up.ackCode, 0);
            // Fatal on purpose: the loop and the call to back() below rely on this count.
            ASSERT_EQ(up.pids.size(), pc.templatePackets);
            // Leaves out the last packet, which has another identifier. Writing i + 1 on the left
            // avoids subtracting from an unsigned size.
            for (std::size_t i = 0; i + 1 < up.pids.size(); ++i) {
                EXPECT_EQ(up.pids[i], 0x02);
                EXPECT_EQ(up.sizes[i], size);
            }
            // The end packet carries data itself, so it is one of the counted packets and not an
            // empty marker after them.
            EXPECT_EQ(up.pids.back(), 0x08);
            EXPECT_EQ(up.bytes, m.featureBuffer(1));

            EXPECT_EQ(Collect(m.Handle(Command({Code(0x16, c)}))).bytes, m.InfoPage());

            // Images travel packed: the top four bits of two pixels in one byte.
            m.SetImage(FingerImage(2, 1));
            const SerialUpload image = Collect(m.Handle(Command({Code(0x0A, c)})));
            ASSERT_EQ(image.bytes.size(), static_cast<std::size_t>(kPackedImageBytes));
            const Image &pixels = m.image();
            // Looks at the first byte, one further in and the last. Pixels 0xAB and 0xCD would
            // travel as 0xAC, the first pixel in the high half.
            for (std::size_t i : {std::size_t{0}, std::size_t{1000}, image.bytes.size() - 1})
                EXPECT_EQ(image.bytes[i], (pixels[2 * i] & 0xF0) | (pixels[2 * i + 1] >> 4)) << i;
        }
    }
}

TEST(SimSerialData, DownloadsTakeDataPacketsUntilTheEndPacket) {
    for (const CodeSetCase &c : kCodeSets) {
        Module m = MakeModule(c.set);
        const auto ack = Decode(m.Handle(Command({Code(0x09, c), 2})));
        ASSERT_EQ(ack.size(), 1u);
        // On the serial line the module answers the command with code 0 before any data is sent;
        // the data packets themselves get no reply.
        EXPECT_EQ(ack[0]->payload, Bytes{0});
        const Bytes features = Pattern(kFeatureBytes, 4);
        for (std::size_t at = 0; at < features.size(); at += 128) {
            const Bytes part(features.begin() + static_cast<std::ptrdiff_t>(at),
                             features.begin() + static_cast<std::ptrdiff_t>(at + 128));
            // The offsets are 0, 128, 256 and 384. Only the piece at 384 reaches the end and goes
            // out as the end packet 0x08, which completes the download.
            const bool last = at + 128 == features.size();
            EXPECT_TRUE(m.Handle(Command(part, last ? 0x08 : 0x02)).empty());
        }
        EXPECT_EQ(m.featureBuffer(2), features);

        // An image arrives packed; the module keeps the four bits that travelled.
        m.Handle(Command({Code(0x0B, c)}));
        // An end packet closes the transfer even after two bytes. 0xA5 unpacks to 0xA0 and 0x50,
        // 0x3C to 0x30 and 0xC0.
        m.Handle(Command({0xA5, 0x3C}, 0x08));
        EXPECT_EQ(m.image()[0], 0xA0);
        EXPECT_EQ(m.image()[1], 0x50);
        EXPECT_EQ(m.image()[2], 0x30);
        EXPECT_EQ(m.image()[3], 0xC0);
        EXPECT_EQ(m.image()[4], 0xFF);  // not sent: light
        // The template and the short image both count as finished downloads.
        EXPECT_EQ(m.downloads(), 2);

        // Data packets with no download pending change nothing.
        m.Handle(Command(Pattern(128, 1), 0x08));
        EXPECT_EQ(m.featureBuffer(2), features);
        EXPECT_EQ(m.downloads(), 2);
    }
}

TEST(SimSerialData, FaultsOfTheDataPhase) {
    struct Case {
        const char *name;
        Fault fault;
        std::size_t frames;  // after the acknowledgement
    };
    auto fault = [](Fault::Kind kind, int count, Bytes bytes = {}) {
        Fault f;
        f.kind = kind;
        f.count = count;
        f.bytes = std::move(bytes);
        return f;
    };
    // A whole template is four packets. Silence after 2 leaves 2, the extra acknowledgement makes
    // 5, and a damaged or over-long packet is still sent and keeps the count at 4.
    const Case cases[] = {
        {"silence after 2", fault(Fault::Kind::DataSilence, 2), 2},
        {"silence at once", fault(Fault::Kind::DataSilence, 0), 0},
        {"checksum of 3", fault(Fault::Kind::DataBadChecksum, 3), 4},
        {"ack before 2", fault(Fault::Kind::DataAck, 2, {0x0E}), 5},
        {"over-long 4", fault(Fault::Kind::DataOverLong, 4), 4},
    };
    for (const Case &c : cases) {
        Module m = MakeModule(CodeSet::Base);  // 128-byte packets: 4 for a template
        m.featureBuffer(1) = Pattern(kFeatureBytes, 6);
        m.InjectDataFault(c.fault);
        const auto frames = Decode(m.Handle(Command({0x08, 1})));
        // The acknowledgement is frame 0, so without an inserted frame the index equals the packet
        // number, counted from 1.
        ASSERT_EQ(frames.size(), c.frames + 1) << c.name;
        switch (c.fault.kind) {
            case Fault::Kind::DataBadChecksum:
                // Only the third packet is damaged; its neighbours must still decode.
                EXPECT_FALSE(frames[3].has_value()) << c.name;
                EXPECT_TRUE(frames[2].has_value() && frames[4].has_value()) << c.name;
                break;
            case Fault::Kind::DataAck:
                // The inserted acknowledgement sits at index 2, between packet 1 and packet 2, so
                // packet 2 moves on to index 3.
                EXPECT_EQ(frames[2]->pid, 0x07);
                EXPECT_EQ(frames[2]->payload, Bytes{0x0E});
                EXPECT_EQ(frames[3]->payload.size(), 128u);
                break;
            case Fault::Kind::DataOverLong:
                EXPECT_EQ(frames[4]->pid, 0x08);
                // The codec accepts this frame, so the only thing wrong with it is a payload
                // longer than the packet size.
                EXPECT_EQ(frames[4]->payload.size(), 128u + Fault::kOverLongExtra);
                break;
            // For silence the frame count checked above already says everything.
            default:
                break;
        }
        // A fault is for one data phase: the next upload is whole.
        const SerialUpload again = Collect(m.Handle(Command({0x08, 1})));
        EXPECT_EQ(again.bytes, m.featureBuffer(1)) << c.name;
    }

    Module m = MakeModule(CodeSet::Base);
    // Unlike an injected fault, this one stays until it is cleared. Both uploads stop after the
    // acknowledgement and one packet, 2 frames each; after clearing, the page comes whole as 1 + 4
    // = 5.
    m.SetPersistentDataFault(fault(Fault::Kind::DataSilence, 1));
    EXPECT_EQ(m.Handle(Command({0x16})).size(), 2u);
    EXPECT_EQ(m.Handle(Command({0x16})).size(), 2u);
    m.ClearDataFaults();
    EXPECT_EQ(m.Handle(Command({0x16})).size(), 5u);
}

}  // namespace
}  // namespace krt::sim
