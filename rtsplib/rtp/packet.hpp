// RTP packets (RFC 3550 section 5.1), with header extensions in the generic
// form of RFC 3550 section 5.3.1 and the one-byte and two-byte forms of
// RFC 8285.
//
// A `Packet` is the header fields plus the payload. Payload formats create
// packets with the header fields and a payload that shares the caller's
// buffer; the transports read them from datagrams:
//
//   rtp::Packet pkt;
//   if (auto st = pkt.Unmarshal(datagram); !st) { /* drop, count the error */ }
//   ... pkt.SequenceNumber, pkt.Timestamp, pkt.Payload ...
//   auto bytes = pkt.Marshal();  // fails only on fields that do not fit the wire
//
// `Unmarshal` from a `SharedBytes` keeps the payload as a slice of that
// buffer; from a `ByteView` it copies the payload. Header extension data and
// CSRCs are always copied (they are small).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::rtp {

// Fixed part of the header: V, P, X, CC, M, PT, sequence number, timestamp, SSRC.
inline constexpr size_t HeaderSize = 12;

// RFC 8285 section 4.2 and 4.3: the profiles of the one-byte and two-byte forms.
inline constexpr uint16_t ExtensionProfileOneByte = 0xBEDE;
inline constexpr uint16_t ExtensionProfileTwoByte = 0x1000;  // the top 12 bits; the low 4 are "appbits"

inline constexpr common::ErrorKind ErrHeaderTooShort{"RTP header size insufficient"};
inline constexpr common::ErrorKind ErrUnsupportedVersion{"unsupported RTP version"};
inline constexpr common::ErrorKind ErrInvalidExtension{"invalid RTP header extension"};
inline constexpr common::ErrorKind ErrInvalidPadding{"invalid RTP padding"};
inline constexpr common::ErrorKind ErrInvalidField{"RTP field out of range"};

// One element of a header extension. In the generic form (any profile other
// than the two above) the whole extension data is one element with ID 0.
struct HeaderExtension {
  uint8_t ID = 0;
  common::Bytes Payload;

  friend bool operator==(const HeaderExtension&, const HeaderExtension&) = default;
};

struct Header {
  uint8_t Version = 2;
  // Set by Unmarshal from the P bit. Marshal writes the P bit when
  // `Packet::PaddingSize` is not zero and requires the two to agree.
  bool Padding = false;
  // Whether a header extension follows the CSRCs; Marshal writes
  // `ExtensionProfile` and `Extensions` only when it is set.
  bool Extension = false;
  bool Marker = false;
  uint8_t PayloadType = 0;  // 7 bits
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0;
  std::vector<uint32_t> CSRC;  // at most 15
  uint16_t ExtensionProfile = 0;
  std::vector<HeaderExtension> Extensions;

  // Reads the header at the start of `buf`; returns its size in bytes.
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);

  // Size of the header that MarshalTo writes (extension padding included).
  [[nodiscard]] size_t MarshalSize() const;

  // Writes the header into `buf`, which holds at least MarshalSize() bytes;
  // returns the size written. Fails on fields that do not fit their bits.
  [[nodiscard]] common::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;

  // The payload of the extension element with this ID (one-byte and
  // two-byte forms), or nothing.
  [[nodiscard]] std::optional<common::ByteView> GetExtension(uint8_t id) const;

  friend bool operator==(const Header&, const Header&) = default;
};

struct Packet : Header {
  common::SharedBytes Payload;
  // Number of padding bytes at the end of the packet, the count byte
  // included (RFC 3550 section 5.1); 0 means no padding.
  uint8_t PaddingSize = 0;

  // Fills the packet from one whole datagram; the payload is copied.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);
  // The same; the payload is a slice of `buf`.
  [[nodiscard]] common::Status Unmarshal(const common::SharedBytes& buf);

  [[nodiscard]] size_t MarshalSize() const;
  [[nodiscard]] common::Result<size_t> MarshalTo(std::span<uint8_t> buf) const;
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  friend bool operator==(const Packet&, const Packet&) = default;
};

}  // namespace rivelka::rtp
