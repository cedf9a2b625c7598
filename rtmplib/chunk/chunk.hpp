// The four chunk headers of the RTMP chunk stream (RTMP specification,
// section 5.3.1), read from and written to bytes.
//
//   type  byte 0   then                                          extended timestamp
//   0     00cccccc ts(3) length(3) type(1) message stream id(4)  when ts = 0xFFFFFF
//   1     01cccccc delta(3) length(3) type(1)                    when delta = 0xFFFFFF
//   2     10cccccc delta(3)                                      when delta = 0xFFFFFF
//   3     11cccccc                                               when the chunk stream's
//                                                                last header had one
//
// c is the chunk stream id: only the one-byte form (2 to 63) exists here.
// Every field is big-endian, the message stream id included (the layers
// above hold message stream 1 as 0x01000000). The payload follows the header;
// these records describe the header only, so that the payload can travel as a
// slice of the message body.
//
//   uint8_t hdr[chunk::MaxHeaderSize];
//   size_t n = chunk::Chunk2{6, 40}.MarshalHeader(hdr);
//   auto size = chunk::HeaderSize(received, stream_has_extended);   // nullopt: need more
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.hpp"

namespace marvoth::chunk {

// Largest header: type 0 with the extended timestamp.
inline constexpr size_t MaxHeaderSize = 16;
// A 24-bit timestamp or delta field holding this value announces the
// 4-byte extended field.
inline constexpr uint32_t ExtendedTimestampMarker = 0xFFFFFF;

using HeaderBuffer = std::span<uint8_t, MaxHeaderSize>;

struct Chunk0 {
  uint8_t ChunkStreamID = 0;
  uint32_t Timestamp = 0;
  uint32_t BodyLen = 0;
  uint8_t Type = 0;
  uint32_t MessageStreamID = 0;

  size_t MarshalHeader(HeaderBuffer out) const;
  // `header` is a complete header (HeaderSize bytes).
  void UnmarshalHeader(common::ByteView header);
  friend bool operator==(const Chunk0&, const Chunk0&) = default;
};

struct Chunk1 {
  uint8_t ChunkStreamID = 0;
  uint32_t TimestampDelta = 0;
  uint32_t BodyLen = 0;
  uint8_t Type = 0;

  size_t MarshalHeader(HeaderBuffer out) const;
  void UnmarshalHeader(common::ByteView header);
  friend bool operator==(const Chunk1&, const Chunk1&) = default;
};

struct Chunk2 {
  uint8_t ChunkStreamID = 0;
  uint32_t TimestampDelta = 0;

  size_t MarshalHeader(HeaderBuffer out) const;
  void UnmarshalHeader(common::ByteView header);
  friend bool operator==(const Chunk2&, const Chunk2&) = default;
};

struct Chunk3 {
  uint8_t ChunkStreamID = 0;
  // The 4-byte extended field, present when the chunk stream's last type 0,
  // 1 or 2 header carried one: the timestamp or delta of that header.
  std::optional<uint32_t> ExtendedTimestamp;

  size_t MarshalHeader(HeaderBuffer out) const;
  // `hasExtended`: whether the chunk stream's last header had the field.
  void UnmarshalHeader(common::ByteView header, bool hasExtended);
  friend bool operator==(const Chunk3&, const Chunk3&) = default;
};

// The header type (0 to 3) and chunk stream id of a first byte.
inline uint8_t HeaderType(uint8_t first) { return first >> 6; }
inline uint8_t ChunkStreamIDOf(uint8_t first) { return first & 0x3F; }

// The size of the header that `prefix` begins, or nothing while more bytes
// are needed to tell. `type3Extended`: whether a type-3 header of this chunk
// stream carries the extended field. The prefix must not be empty.
std::optional<size_t> HeaderSize(common::ByteView prefix, bool type3Extended);

}  // namespace marvoth::chunk
