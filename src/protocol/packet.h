/* SPDX-License-Identifier: MIT */
// The frame every link carries:
//
//   EF 01 | address (4, big-endian) | identifier (1) | length field (2) | payload (n) | sum (2)
//
// The length field counts the payload plus the two checksum bytes; the checksum is the sum of
// identifier, length field and payload bytes modulo 65536, high byte first. A packet body is
// the frame without header and address: outgoing bodies (BuildPacketBody) keep two spare bytes
// where the checksum goes, incoming bodies (the unwrap routines) end with the payload.
//
// None of these routines touches a device, allocates or keeps state.
#pragma once

#include <cstdint>

namespace krt::protocol {

inline constexpr int PID_COMMAND = 0x01;
inline constexpr int PID_DATA = 0x02;
inline constexpr int PID_ACK = 0x07;
inline constexpr int PID_END = 0x08;

inline constexpr int kMaxPayloadLength = 350;   // BuildPacketBody
inline constexpr int kMaxWrapBodyLength = 346;  // WrapFrame
inline constexpr int kMaxSendLength = 350;      // link senders: body and frame
inline constexpr int kMaxFrameLength = 350;     // UnwrapFrameChecked
inline constexpr int kFrameOverhead = 11;       // header, address, pid, length, checksum
inline constexpr int kHeaderLength = 9;         // header, address, pid, length
inline constexpr int kMaxWrappedFrame = kMaxWrapBodyLength + 6;  // 352
inline constexpr int kBufferSize = 350;                          // command body and reply buffers

// Writes identifier, length field and payload into `body`. Returns payloadLength + 5, or 0
// when refused: null body, payloadLength outside 0..350, pid not COMMAND/DATA/END, or a null
// payload (identifier and length field are then already written).
int BuildPacketBody(std::uint8_t *body, int pid, int payloadLength, const std::uint8_t *payload);

// body[1] * 256 + body[2] + 3: the outgoing body length; 0 for a null body.
int BodyLength(const std::uint8_t *body);

// body[1] * 256 + body[2]: payload bytes plus 2; 0 for a null body.
int LengthField(const std::uint8_t *body);

// Frames the first bodyLength - 2 bytes of `body` for `address`. `frame` must hold
// bodyLength + 6 bytes. Returns 1, or 0 (frameLength 0) for a null pointer or a bodyLength
// above 346.
int WrapFrame(std::uint32_t address, const std::uint8_t *body, int bodyLength, std::uint8_t *frame,
              int *frameLength);

// The first steps every link sender takes before it transmits: a body that exists and whose
// length fits a sender, wrapped for `address` into a frame that fits too. Returns 1 with the
// frame and its length, or 0 when any of them refuses (the length is then 0).
int WrapForSend(std::uint32_t address, const std::uint8_t *body,
                std::uint8_t (&frame)[kMaxWrappedFrame], int *frameLength);

// Takes the `frameLength` bytes received apart and verifies the checksum. Returns 1 with the
// incoming body (frameLength - 8 bytes) in `body`, or 0 with bodyLength 0.
int UnwrapFrameChecked(const std::uint8_t *frame, int frameLength, std::uint8_t *body,
                       int *bodyLength);

// Takes a frame apart by its length field without verifying the checksum. Returns 1 with the
// incoming body (length field + 1 bytes) in `body`, or 0 with bodyLength 0.
int UnwrapFrame(const std::uint8_t *frame, int frameLength, std::uint8_t *body, int *bodyLength);

// -3 for a null body or an identifier other than expectedPid's low byte; for PID_ACK, -3 when
// the length field leaves no room for a confirmation code (below 3), else the code (body[3]);
// 0 for any other identifier that matches.
int ParseAck(int expectedPid, const std::uint8_t *body);

}  // namespace krt::protocol
