// MPEG-TS transport packets (ISO/IEC 13818-1 2.4.3.2 to 2.4.3.5): the 4-byte
// packet header, the adaptation field with its clock references, and the
// 188-byte packet that holds them.
//
// The muxer builds packets from these records; a demuxer reads them back:
//
//   Packet p;
//   if (auto ok = p.Unmarshal(bytes188); !ok) { ... }
//   if (p.Header.PayloadUnitStartIndicator) { ... p.Payload ... }   // view into bytes188
//
// An adaptation field is written into a span whose whole length it fills:
// what its fields leave over becomes stuffing bytes (0xFF), and a span of a
// single byte gives the one-byte field of length 0 that pads a packet by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::mpegts {

inline constexpr size_t PacketSize = 188;
inline constexpr uint8_t SyncByte = 0x47;
inline constexpr size_t PacketHeaderSize = 4;
// Bytes after the packet header, shared by the adaptation field and the payload.
inline constexpr size_t PacketBodySize = PacketSize - PacketHeaderSize;

inline constexpr uint16_t PIDPAT = 0x0000;
inline constexpr uint16_t PIDNull = 0x1FFF;

// A program clock reference: a 33-bit base at 90 kHz and a 9-bit extension
// at 27 MHz (0 to 299).
struct PCR {
  int64_t Base = 0;
  uint16_t Extension = 0;

  friend bool operator==(const PCR&, const PCR&) = default;
};

struct PacketHeader {
  bool TransportErrorIndicator = false;
  bool PayloadUnitStartIndicator = false;
  bool TransportPriority = false;
  uint16_t PID = 0;  // 13 bits
  uint8_t TransportScramblingControl = 0;
  bool HasAdaptationField = false;
  bool HasPayload = false;
  uint8_t ContinuityCounter = 0;  // 4 bits

  // Writes the 4 bytes, the sync byte first.
  void MarshalTo(std::span<uint8_t, PacketHeaderSize> buf) const;

  // Reads the 4 bytes; fails with "invalid sync byte" when the first is not 0x47.
  [[nodiscard]] common::Status Unmarshal(std::span<const uint8_t, PacketHeaderSize> buf);
};

struct AdaptationField {
  bool DiscontinuityIndicator = false;
  bool RandomAccessIndicator = false;
  bool ElementaryStreamPriorityIndicator = false;
  std::optional<mpegts::PCR> PCR;
  std::optional<mpegts::PCR> OPCR;
  std::optional<int8_t> SpliceCountdown;
  // Read only: the private data bytes, a view into the packet. Never written.
  common::ByteView TransportPrivateData;

  // The fewest bytes the field takes, its length byte included: 1 when it
  // carries nothing, else 2 plus its optional fields.
  [[nodiscard]] size_t MinSize() const;

  // Writes the field into the whole of buf (at least MinSize() and at most
  // PacketBodySize bytes), padding with stuffing bytes.
  void MarshalTo(std::span<uint8_t> buf) const;

  // Reads a field from its length byte on and returns the bytes it takes
  // (1 + its length). Errors: "adaptation field is too short", "adaptation
  // field length %d is too big".
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);
};

struct Packet {
  PacketHeader Header;
  std::optional<mpegts::AdaptationField> AdaptationField;
  common::ByteView Payload;  // a view into the bytes given to Unmarshal

  // Reads one packet of exactly PacketSize bytes. Errors: "packet must be
  // 188 bytes, got %d", "invalid sync byte", those of the adaptation field.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);
};

}  // namespace pelkora::mpegts
