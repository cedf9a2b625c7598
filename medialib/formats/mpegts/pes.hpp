// PES packet headers (ISO/IEC 13818-1 2.4.3.6 and 2.4.3.7): the start code,
// stream id and length, and the optional header with its timestamps.
//
//   PESHeader h{StreamIDVideo, 0, PESOptionalHeader{.PTSDTSIndicator = PTSDTSIndicatorBoth, .PTS = pts, .DTS = dts}};
//   std::vector<uint8_t> buf(h.MarshalSize());
//   h.MarshalTo(buf);
//
//   PESHeader in;
//   auto n = in.Unmarshal(pes);   // n: bytes of header; the payload follows
//
// Timestamps are 33-bit values of the 90 kHz clock; writing keeps the low 33
// bits of what it is given, so a negative value wraps to the top of the range.
// Only the marker bits, the PTS-DTS indicator and the timestamps are written;
// every other flag is written as 0, and on reading the fields they announce
// are skipped by the header data length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::mpegts {

inline constexpr uint8_t StreamIDPrivateStream1 = 0xBD;
inline constexpr uint8_t StreamIDPaddingStream = 0xBE;
inline constexpr uint8_t StreamIDPrivateStream2 = 0xBF;
inline constexpr uint8_t StreamIDAudio = 0xC0;
inline constexpr uint8_t StreamIDVideo = 0xE0;
inline constexpr uint8_t StreamIDMetadata = 0xFC;

inline constexpr uint8_t PTSDTSIndicatorNone = 0;
inline constexpr uint8_t PTSDTSIndicatorOnlyPTS = 2;
inline constexpr uint8_t PTSDTSIndicatorBoth = 3;

// Whether PES packets of this stream id carry the optional header (all but
// program stream map, padding, private stream 2, ECM, EMM, program stream
// directory, DSM-CC and H.222.1 type E).
[[nodiscard]] bool StreamIDHasOptionalHeader(uint8_t stream_id);

struct PESOptionalHeader {
  uint8_t MarkerBits = 2;
  bool DataAlignmentIndicator = false;  // read only
  uint8_t PTSDTSIndicator = PTSDTSIndicatorNone;
  int64_t PTS = 0;
  int64_t DTS = 0;
  uint8_t DataLength = 0;  // read only: PES_header_data_length
};

struct PESHeader {
  uint8_t StreamID = 0;
  uint16_t PacketLength = 0;  // bytes after this field; 0 for an unbounded video PES
  std::optional<PESOptionalHeader> OptionalHeader;

  [[nodiscard]] size_t MarshalSize() const;
  // Writes MarshalSize() bytes into buf.
  void MarshalTo(std::span<uint8_t> buf) const;

  // Reads a header from the start code on and returns its length. Errors:
  // "PES header is too short", "invalid PES start code", "invalid PES
  // header data length %d".
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);
};

}  // namespace pelkora::mpegts
