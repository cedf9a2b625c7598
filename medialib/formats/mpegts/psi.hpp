// Program-specific information (ISO/IEC 13818-1 2.4.4): long-form sections
// with their CRC, and the program association and program map tables carried
// in them.
//
//   PSISection s{TableIDPMT, 1, version, true, 0, 0, pmt.Marshal().value()};
//   auto bytes = s.Marshal();           // table_id ... CRC_32
//
//   PSISection in;
//   auto n = in.Unmarshal(bytes);       // checks the CRC
//   PMTData pmt;
//   auto ok = pmt.Unmarshal(in.Data);   // Data is a view into bytes
//
// Packets carry a section after a pointer field; that framing belongs to the
// muxer and demuxer, not to these records.
#pragma once

#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "medialib/formats/mpegts/descriptor.hpp"
#include "medialib/formats/mpegts/packet.hpp"

namespace pelkora::mpegts {

inline constexpr uint8_t TableIDPAT = 0x00;
inline constexpr uint8_t TableIDPMT = 0x02;

// Stream types of PMT entries (ISO/IEC 13818-1 table 2-34 and ATSC A/52).
inline constexpr uint8_t StreamTypeMPEG1Video = 0x01;
inline constexpr uint8_t StreamTypeMPEG2Video = 0x02;
inline constexpr uint8_t StreamTypeMPEG1Audio = 0x03;
inline constexpr uint8_t StreamTypeMPEG2Audio = 0x04;
inline constexpr uint8_t StreamTypePrivateData = 0x06;
inline constexpr uint8_t StreamTypeAACAudio = 0x0F;
inline constexpr uint8_t StreamTypeMPEG4Video = 0x10;
inline constexpr uint8_t StreamTypeAACLATMAudio = 0x11;
inline constexpr uint8_t StreamTypeMetadata = 0x15;
inline constexpr uint8_t StreamTypeH264Video = 0x1B;
inline constexpr uint8_t StreamTypeH265Video = 0x24;
inline constexpr uint8_t StreamTypeAC3Audio = 0x81;
inline constexpr uint8_t StreamTypeEAC3Audio = 0x87;

// Longest section_length of a PAT or PMT: a section is at most 1024 bytes.
inline constexpr size_t MaxSectionLength = 1021;

// The CRC-32 of MPEG-2 sections (polynomial 0x04C11DB7, initial value
// 0xFFFFFFFF, no reflection, no final inversion).
[[nodiscard]] uint32_t CRC32(common::ByteView data);

// A section with the long header (section_syntax_indicator 1).
struct PSISection {
  uint8_t TableID = 0;
  uint16_t TableIDExtension = 0;  // transport_stream_id of a PAT, program_number of a PMT
  uint8_t VersionNumber = 0;      // 5 bits
  bool CurrentNextIndicator = true;
  uint8_t SectionNumber = 0;
  uint8_t LastSectionNumber = 0;
  common::ByteView Data;  // the table's own bytes; on reading a view into the input

  // The whole section, CRC included. Fails with "section is too long (%d
  // bytes)" beyond MaxSectionLength.
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  // Reads a section from table_id on and returns the bytes it takes.
  // Errors: "section is too short", "section syntax indicator is not set",
  // "section length %d is too big" (or "too small"), "CRC mismatch: got %08x, expected %08x".
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);
};

struct PATProgram {
  uint16_t ProgramNumber = 0;  // 0 gives the network PID
  uint16_t ProgramMapID = 0;   // the PID of the program's PMT
  friend bool operator==(const PATProgram&, const PATProgram&) = default;
};

// The PAT's programs, after the section header.
struct PATData {
  std::vector<PATProgram> Programs;

  [[nodiscard]] common::Bytes Marshal() const;
  // Error: "invalid PAT length".
  [[nodiscard]] common::Status Unmarshal(common::ByteView data);
};

struct PMTElementaryStream {
  uint8_t StreamType = 0;
  uint16_t ElementaryPID = 0;
  std::vector<Descriptor> ElementaryStreamDescriptors;
  friend bool operator==(const PMTElementaryStream&, const PMTElementaryStream&) = default;
};

// The PMT's fields after the section header.
struct PMTData {
  uint16_t PCRPID = PIDNull;
  std::vector<Descriptor> ProgramDescriptors;
  std::vector<PMTElementaryStream> ElementaryStreams;

  // Fails with the descriptors' errors.
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;
  // Errors: "PMT is too short", "program info length %d is too big",
  // "elementary stream info length %d is too big", and descriptor errors.
  [[nodiscard]] common::Status Unmarshal(common::ByteView data);
};

}  // namespace pelkora::mpegts
