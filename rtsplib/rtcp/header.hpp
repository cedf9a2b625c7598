// The common header of RTCP packets (RFC 3550 section 6.4.1) and the errors
// of the RTCP records.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|  count  |      PT       |             length            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// length is the packet size in 32-bit words minus one, header and padding
// included. With P set, the last byte of the packet counts the padding bytes,
// itself included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::rtcp {

inline constexpr size_t HeaderSize = 4;

enum class PacketType : uint8_t {
  SenderReport = 200,
  ReceiverReport = 201,
  SourceDescription = 202,
  Goodbye = 203,
  ApplicationDefined = 204,
  TransportSpecificFeedback = 205,
  PayloadSpecificFeedback = 206,
};

inline constexpr common::ErrorKind ErrPacketTooShort{"RTCP packet too short"};
inline constexpr common::ErrorKind ErrInvalidVersion{"invalid RTCP version"};
inline constexpr common::ErrorKind ErrInvalidLength{"invalid RTCP length"};
inline constexpr common::ErrorKind ErrInvalidPadding{"invalid RTCP padding"};
inline constexpr common::ErrorKind ErrWrongType{"wrong RTCP packet type"};
inline constexpr common::ErrorKind ErrInvalidPacket{"invalid RTCP packet"};
inline constexpr common::ErrorKind ErrFieldOutOfRange{"RTCP field out of range"};

// Feedback message types (FMT, in the count field) of the transport layer
// (PT 205) and payload-specific (PT 206) feedback messages: RFC 4585
// section 6, RFC 5104 section 4.3.1 and the transport-wide congestion
// control extension (draft-holmer-rmcat-transport-wide-cc-extensions-01).
inline constexpr uint8_t FormatGenericNack = 1;        // PT 205
inline constexpr uint8_t FormatTransportWideCC = 15;   // PT 205
inline constexpr uint8_t FormatPictureLoss = 1;        // PT 206
inline constexpr uint8_t FormatFullIntraRequest = 4;   // PT 206
inline constexpr uint8_t FormatApplicationLayer = 15;  // PT 206 (REMB among others)

struct Header {
  bool Padding = false;
  uint8_t Count = 0;  // 5 bits: report blocks, chunks or sources, by type
  PacketType Type{};
  uint16_t Length = 0;

  // Reads the first 4 bytes of `buf`; fails when there are fewer or the
  // version is not 2.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);

  // Size of the whole packet that this header announces.
  [[nodiscard]] size_t PacketSize() const { return (static_cast<size_t>(Length) + 1) * 4; }

  friend bool operator==(const Header&, const Header&) = default;
};

namespace detail {

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void Append16(common::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void Append32(common::Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// One packet split into its header and its body (the bytes after the
// header, padding removed).
struct Split {
  Header header;
  common::ByteView body;
};

// Checks that `raw` is exactly one packet of type `type` with valid length
// and padding.
[[nodiscard]] common::Result<Split> SplitPacket(common::ByteView raw, PacketType type);
// The same for a packet of any type.
[[nodiscard]] common::Result<Split> SplitPacket(common::ByteView raw);

// Appends a header (no padding) for a body of `body_size` bytes, a multiple
// of 4; fails when `count` exceeds 31 or the packet is too long.
[[nodiscard]] common::Status AppendHeader(common::Bytes& out, size_t count, PacketType type, size_t body_size);

// A feedback message (RFC 4585 section 6.1) split into the SSRCs of its
// common part and its feedback control information.
struct FeedbackSplit {
  uint32_t sender = 0;
  uint32_t media = 0;
  common::ByteView fci;
};

// Checks that `raw` is exactly one packet of type `type` with format
// `format` and room for the two SSRCs; `name` names the record in errors.
[[nodiscard]] common::Result<FeedbackSplit> SplitFeedback(common::ByteView raw, PacketType type, uint8_t format,
                                                          const char* name);

// Appends the header and the two SSRCs of a feedback message whose
// feedback control information has `fci_size` bytes (a multiple of 4).
[[nodiscard]] common::Status AppendFeedbackHeader(common::Bytes& out, uint8_t format, PacketType type, uint32_t sender,
                                                  uint32_t media, size_t fci_size);

}  // namespace detail

}  // namespace rivelka::rtcp
