// JPEG marker segments (ITU-T T.81 annex B) of baseline images.
//
// These records are what the RTP/JPEG payload format (RFC 2435) needs: it
// reads the frame header, quantization tables, restart interval and scan
// header of a JPEG image to describe it in RTP, and writes them back when it
// rebuilds an image from RTP packets. Only the subset that RFC 2435 can carry
// is accepted: 8-bit precision, three components, luma sampled 2x1 or 2x2
// and chroma 1x1.
//
// `Unmarshal` takes the segment body (after the marker and the 2-byte length).
// `Marshal(buf)` returns `buf` with the whole segment appended, marker and
// length included, so an image is built by chaining:
//
//   common::Bytes img = jpeg::StartOfImage{}.Marshal();
//   img = dqt.Marshal(std::move(img));
//   img = sof.Marshal(std::move(img));
//
// Byte strings in these records (`QuantizationTable::Data`,
// `DefineHuffmanTable::Codes` and `Symbols`) are views: after `Unmarshal` they
// point into the caller's buffer, which must outlive the record.
#pragma once

#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::jpeg {

// Marker codes (the byte after FF) of the segments handled here.
inline constexpr uint8_t MarkerStartOfImage = 0xD8;
inline constexpr uint8_t MarkerEndOfImage = 0xD9;
inline constexpr uint8_t MarkerStartOfFrame1 = 0xC0;
inline constexpr uint8_t MarkerDefineHuffmanTable = 0xC4;
inline constexpr uint8_t MarkerDefineQuantizationTable = 0xDB;
inline constexpr uint8_t MarkerDefineRestartInterval = 0xDD;
inline constexpr uint8_t MarkerStartOfScan = 0xDA;

// SOI: the marker alone.
struct StartOfImage {
  [[nodiscard]] common::Bytes Marshal(common::Bytes buf = {}) const;
};

struct QuantizationTable {
  uint8_t ID = 0;
  uint8_t Precision = 0;  // always 0: 8-bit entries
  common::ByteView Data;  // 64 entries in zig-zag order
};

// DQT: one or more quantization tables.
struct DefineQuantizationTable {
  std::vector<QuantizationTable> Tables;

  // Appends the tables of the body to those already held.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);
  // The segment length field is 16 bits: the tables must total less than
  // 65,534 bytes with their id bytes.
  [[nodiscard]] common::Bytes Marshal(common::Bytes buf = {}) const;
};

// DHT: one Huffman table.
struct DefineHuffmanTable {
  common::ByteView Codes;    // the 16 counts of codes of each length
  common::ByteView Symbols;  // the symbols in order of increasing code length
  int TableNumber = 0;
  int TableClass = 0;  // 0 DC, 1 AC

  [[nodiscard]] common::Bytes Marshal(common::Bytes buf = {}) const;
};

// DRI: the restart interval in MCUs.
struct DefineRestartInterval {
  uint16_t Interval = 0;

  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);
  [[nodiscard]] common::Bytes Marshal(common::Bytes buf = {}) const;
};

// SOF0: the baseline frame header of a three-component image.
struct StartOfFrame1 {
  uint8_t Type = 0;  // RTP/JPEG type (RFC 2435): 0 for luma 2x1, 1 for 2x2; +64 with restart markers
  int Width = 0;
  int Height = 0;
  uint8_t QuantizationTableCount = 0;  // 2: chroma uses table 1; otherwise every component uses table 0

  // Reads width, height and the sampling factors, from which `Type` follows;
  // component ids and table selectors are not looked at, and
  // `QuantizationTableCount` is left unchanged.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);
  // Components 0, 1 and 2; Width and Height must fit in 16 bits.
  [[nodiscard]] common::Bytes Marshal(common::Bytes buf = {}) const;
};

// SOS: the scan header of a sequential three-component scan.
struct StartOfScan {
  // Checks the size of the body only.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);
  // Components 0 (tables 0/0), 1 and 2 (tables 1/1), spectral selection 0 to
  // 63, no successive approximation.
  [[nodiscard]] common::Bytes Marshal(common::Bytes buf = {}) const;
};

}  // namespace pelkora::jpeg
