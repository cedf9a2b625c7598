// RTCP source description, SDES (RFC 3550 section 6.5): text items (CNAME,
// NAME, TOOL, ...) about each source.
//
//    0                   1                   2                   3
//   |V=2|P|    SC   |  PT=SDES=202  |             length            |
//   |                          SSRC/CSRC_1                          |
//   |                           SDES items                          |
//   |                              ...                              |
//   |                          SSRC/CSRC_2                          |
//   ...
//
// Each item is its type, the text length and the text; a chunk's item list
// ends with a null octet, and null octets pad the chunk to 32 bits. This is
// the strict reading; rtcpunmarshaler also accepts a single chunk whose
// item list ends at the end of the packet without the null octet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::rtcp {

enum class SDESType : uint8_t {
  End = 0,
  CNAME = 1,
  Name = 2,
  Email = 3,
  Phone = 4,
  Location = 5,
  Tool = 6,
  Note = 7,
  Private = 8,
};

struct SourceDescriptionItem {
  SDESType Type = SDESType::CNAME;
  std::string Text;  // at most 255 bytes

  friend bool operator==(const SourceDescriptionItem&, const SourceDescriptionItem&) = default;
};

struct SourceDescriptionChunk {
  uint32_t Source = 0;
  std::vector<SourceDescriptionItem> Items;

  friend bool operator==(const SourceDescriptionChunk&, const SourceDescriptionChunk&) = default;
};

struct SourceDescription {
  std::vector<SourceDescriptionChunk> Chunks;  // at most 31

  // Reads exactly one whole packet (header included).
  [[nodiscard]] common::Status Unmarshal(common::ByteView raw);
  [[nodiscard]] common::Status MarshalTo(common::Bytes& out) const;
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  friend bool operator==(const SourceDescription&, const SourceDescription&) = default;
};

}  // namespace rivelka::rtcp
