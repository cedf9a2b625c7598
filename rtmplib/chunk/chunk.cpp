/*
 * Converts the four RTMP chunk header forms to and from bytes at fixed offsets. A reader first
 * asks `HeaderSize` how long the header is, then hands exactly those bytes to the matching
 * `UnmarshalHeader`, which takes the length as the sign of an extended timestamp. The
 * `MarshalHeader` methods write into a 16-byte buffer and return the bytes used.
 */
#include "rtmplib/chunk/chunk.hpp"

namespace marvoth::chunk {

namespace {

uint32_t BE24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }
uint32_t BE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
void Put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  Put24(p + 1, v);
}

// Writes a timestamp or delta into its 24-bit field at p; when it does not
// fit, writes the marker there and the value at ext. Returns the bytes added
// at ext (0 or 4).
size_t PutTimestamp(uint8_t* p, uint8_t* ext, uint32_t v) {
  // 0xFFFFFE still fits the field, but 0xFFFFFF itself must go to the extended field, since a
  // reader takes it for the marker.
  if (v < ExtendedTimestampMarker) {
    Put24(p, v);
    return 0;
  }
  Put24(p, ExtendedTimestampMarker);
  Put32(ext, v);
  return 4;
}

// The value of a 24-bit field at p, or of the extended field at ext.
uint32_t GetTimestamp(const uint8_t* p, const uint8_t* ext) {
  const uint32_t v = BE24(p);
  return (v == ExtendedTimestampMarker && ext != nullptr) ? BE32(ext) : v;
}

}  // namespace

size_t Chunk0::MarshalHeader(HeaderBuffer out) const {
  uint8_t* p = out.data();
  // The mask keeps the id out of the top two bits, which hold the header type (0 here).
  p[0] = static_cast<uint8_t>(ChunkStreamID & 0x3F);
  Put24(p + 4, BodyLen);
  p[7] = Type;
  Put32(p + 8, MessageStreamID);
  return 12 + PutTimestamp(p + 1, p + 12, Timestamp);
}

void Chunk0::UnmarshalHeader(common::ByteView h) {
  ChunkStreamID = ChunkStreamIDOf(h[0]);
  // Only a 16-byte header has the extended field; testing the size keeps the read inside `h`.
  Timestamp = GetTimestamp(&h[1], h.size() >= 16 ? &h[12] : nullptr);
  BodyLen = BE24(&h[4]);
  Type = h[7];
  MessageStreamID = BE32(&h[8]);
}

size_t Chunk1::MarshalHeader(HeaderBuffer out) const {
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(0x40 | (ChunkStreamID & 0x3F));
  Put24(p + 4, BodyLen);
  p[7] = Type;
  return 8 + PutTimestamp(p + 1, p + 8, TimestampDelta);
}

void Chunk1::UnmarshalHeader(common::ByteView h) {
  ChunkStreamID = ChunkStreamIDOf(h[0]);
  TimestampDelta = GetTimestamp(&h[1], h.size() >= 12 ? &h[8] : nullptr);
  BodyLen = BE24(&h[4]);
  Type = h[7];
}

size_t Chunk2::MarshalHeader(HeaderBuffer out) const {
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(0x80 | (ChunkStreamID & 0x3F));
  return 4 + PutTimestamp(p + 1, p + 4, TimestampDelta);
}

void Chunk2::UnmarshalHeader(common::ByteView h) {
  ChunkStreamID = ChunkStreamIDOf(h[0]);
  TimestampDelta = GetTimestamp(&h[1], h.size() >= 8 ? &h[4] : nullptr);
}

size_t Chunk3::MarshalHeader(HeaderBuffer out) const {
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(0xC0 | (ChunkStreamID & 0x3F));
  if (!ExtendedTimestamp) return 1;
  Put32(p + 1, *ExtendedTimestamp);
  return 5;
}

void Chunk3::UnmarshalHeader(common::ByteView h, bool hasExtended) {
  ChunkStreamID = ChunkStreamIDOf(h[0]);
  if (hasExtended && h.size() >= 5) {
    ExtendedTimestamp = BE32(&h[1]);
  } else {
    // Clears what an earlier header may have left when the record is reused.
    ExtendedTimestamp.reset();
  }
}

std::optional<size_t> HeaderSize(common::ByteView prefix, bool type3Extended) {
  const uint8_t type = HeaderType(prefix[0]);
  // Type 3 has no timestamp field to inspect, so one byte is enough and the caller's knowledge of
  // the chunk stream decides.
  if (type == 3) return type3Extended ? 5 : 1;
  const size_t base = type == 0 ? 12 : type == 1 ? 8 : 4;
  // The 24-bit field (bytes 1-3) tells whether the extended field follows.
  if (prefix.size() < 4) return std::nullopt;
  // For example 46 00 00 28 is type 1 with delta 40, so 8 bytes; 46 ff ff ff gives 12.
  return BE24(&prefix[1]) == ExtendedTimestampMarker ? base + 4 : base;
}

}  // namespace marvoth::chunk
