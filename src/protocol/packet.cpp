// SPDX-License-Identifier: MIT
#include "protocol/packet.h"

#include <cstring>

namespace krt::protocol {

int BuildPacketBody(std::uint8_t *body, int pid, int payloadLength, const std::uint8_t *payload) {
    if (body == nullptr || payloadLength < 0 || payloadLength > kMaxPayloadLength) return 0;
    if (pid != PID_COMMAND && pid != PID_DATA && pid != PID_END) return 0;
    // A 4-byte payload gives a length field of 6 and a return of 9, which is also what BodyLength
    // later derives from the field.
    const int lengthField = payloadLength + 2;
    body[0] = static_cast<std::uint8_t>(pid);
    body[1] = static_cast<std::uint8_t>(lengthField >> 8);
    body[2] = static_cast<std::uint8_t>(lengthField);
    if (payload == nullptr) return 0;
    if (payloadLength > 0) std::memcpy(body + 3, payload, static_cast<std::size_t>(payloadLength));
    return payloadLength + 5;
}

int BodyLength(const std::uint8_t *body) {
    return body == nullptr ? 0 : body[1] * 256 + body[2] + 3;
}

int LengthField(const std::uint8_t *body) {
    return body == nullptr ? 0 : body[1] * 256 + body[2];
}

int WrapFrame(std::uint32_t address, const std::uint8_t *body, int bodyLength, std::uint8_t *frame,
              int *frameLength) {
    if (frameLength != nullptr) *frameLength = 0;
    if (body == nullptr || frame == nullptr || frameLength == nullptr) return 0;
    // The lower bound keeps summed from going negative; the upper one caps the frame at 352 bytes,
    // the size of WrapForSend's array.
    if (bodyLength > kMaxWrapBodyLength || bodyLength < 2) return 0;
    frame[0] = 0xEF;
    frame[1] = 0x01;
    frame[2] = static_cast<std::uint8_t>(address >> 24);
    frame[3] = static_cast<std::uint8_t>(address >> 16);
    frame[4] = static_cast<std::uint8_t>(address >> 8);
    frame[5] = static_cast<std::uint8_t>(address);
    const int summed = bodyLength - 2;
    unsigned sum = 0;
    for (int i = 0; i < summed; ++i) {
        frame[6 + i] = body[i];
        sum += body[i];
    }
    // The sum overwrites nothing of the body: its two spare bytes were left out of the loop. The
    // casts drop any carry above 16 bits, so 0x10203 is sent as 02 03.
    frame[6 + summed] = static_cast<std::uint8_t>(sum >> 8);
    frame[7 + summed] = static_cast<std::uint8_t>(sum);
    *frameLength = bodyLength + 6;
    return 1;
}

int UnwrapFrameChecked(const std::uint8_t *frame, int frameLength, std::uint8_t *body,
                       int *bodyLength) {
    if (bodyLength != nullptr) *bodyLength = 0;
    if (frame == nullptr || body == nullptr || bodyLength == nullptr) return 0;
    // The serial link completes no frame shorter than its 9 header bytes plus a checksum;
    // anything shorter would have no checksum to compare.
    if (frameLength < 10 || frameLength > kMaxFrameLength) return 0;
    if (frame[0] != 0xEF || frame[1] != 0x01) return 0;
    // Six bytes of header and address and two of checksum fall away, so a 12-byte acknowledgement
    // leaves a 4-byte body. The size comes from frameLength; the length field is not compared with
    // it.
    const int copied = frameLength - 8;
    unsigned sum = 0;
    for (int i = 0; i < copied; ++i) {
        body[i] = frame[6 + i];
        sum += frame[6 + i];
    }
    const unsigned expected = frame[frameLength - 2] * 256u + frame[frameLength - 1];
    // The mask matches the 16-bit cut in WrapFrame. On a mismatch the body has already been
    // overwritten, and only the zero bodyLength marks it as unusable.
    if ((sum & 0xFFFFu) != expected) return 0;
    *bodyLength = copied;
    return 1;
}

int UnwrapFrame(const std::uint8_t *frame, int frameLength, std::uint8_t *body, int *bodyLength) {
    if (bodyLength != nullptr) *bodyLength = 0;
    if (frame == nullptr || body == nullptr || bodyLength == nullptr) return 0;
    if (frameLength < kHeaderLength) return 0;
    if (frame[0] != 0xEF || frame[1] != 0x01) return 0;
    const int lengthField = frame[7] * 256 + frame[8];
    // A field of 3 needs 12 bytes. A longer frame is accepted and its surplus ignored.
    if (lengthField + kHeaderLength > frameLength) return 0;
    // The count is the identifier, the two length bytes and field - 2 payload bytes. A field of 0
    // copies the identifier alone, leaving the body's length bytes as the caller had them.
    std::memcpy(body, frame + 6, static_cast<std::size_t>(lengthField + 1));
    *bodyLength = lengthField + 1;
    return 1;
}

int ParseAck(int expectedPid, const std::uint8_t *body) {
    if (body == nullptr) return -3;
    if (body[0] != static_cast<std::uint8_t>(expectedPid)) return -3;
    if (static_cast<std::uint8_t>(expectedPid) != PID_ACK) return 0;
    // The length field counts the checksum too: an acknowledgement whose field is below 3
    // carries no confirmation code, and the zeroed byte behind it must not read as success.
    if (LengthField(body) < 3) return -3;
    return body[3];
}

int WrapForSend(std::uint32_t address, const std::uint8_t *body,
                std::uint8_t (&frame)[kMaxWrappedFrame], int *frameLength) {
    *frameLength = 0;
    if (body == nullptr) return 0;
    const int bodyLength = BodyLength(body);
    if (bodyLength > kMaxSendLength) return 0;
    if (WrapFrame(address, body, bodyLength, frame, frameLength) == 0) return 0;
    // Bodies of 345 and 346 bytes pass WrapFrame but make frames of 351 and 352, so the longest
    // body that gets through is 344 bytes, a payload of 339.
    if (*frameLength > kMaxSendLength) {
        *frameLength = 0;
        return 0;
    }
    return 1;
}

}  // namespace krt::protocol
