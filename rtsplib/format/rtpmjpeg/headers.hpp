// The RTP/JPEG payload headers (RFC 2435 section 3.1) and the tables of the
// Q factor, shared by the packetiser and the depacketiser of this package.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::format::rtpmjpeg {

using QuantizationTable = std::array<uint8_t, 64>;  // in zig-zag order

// The main JPEG header, first in every packet (8 bytes).
struct HeaderJPEG {
  uint8_t TypeSpecific = 0;
  uint32_t FragmentOffset = 0;  // 24 bits
  // 0: luma sampled 2x1 (4:2:2); 1: 2x2 (4:2:0); 64 and 65 the same with a
  // restart marker header following.
  uint8_t Type = 0;
  // 1..99: scaled standard tables; 128..255: tables in the packet.
  uint8_t Quantization = 0;
  int Width = 0;   // pixels, a multiple of 8 up to 2040
  int Height = 0;

  static constexpr size_t Size = 8;

  // Returns the bytes read. Fails with "buffer is too short", "type %d is
  // not supported" and "quantization %d is invalid".
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);
  void Marshal(common::Bytes& buf) const;
};

// The restart marker header (4 bytes), after the main header of types 64
// and 65.
struct HeaderRestartMarker {
  uint16_t Interval = 0;  // MCUs
  uint16_t Count = 0;     // F, L and the restart count; written 0xFFFF, ignored when read

  static constexpr size_t Size = 4;

  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);
  void Marshal(common::Bytes& buf) const;
};

// The quantization table header of the first packet of an image whose Q is
// 128 or more: two 8-bit tables (luma, then chroma), or a single one that
// serves both (length 64, as ffmpeg sends by default).
struct HeaderQuantizationTable {
  uint8_t MBZ = 0;
  uint8_t Precision = 0;
  std::array<QuantizationTable, 2> Tables{};

  static constexpr size_t MaxSize = 4 + 128;

  // Returns the bytes read (68 or 132); a single table is copied into
  // both entries of `Tables`. Fails with "buffer is too short", "precision
  // %d is not supported" and "table length %d is not supported" (only 64
  // and 128 are).
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);
};

// The luma and chroma tables of the Q factor q (1..99): the example tables
// of ITU-T T.81 annex K scaled as in RFC 2435 appendix A.
[[nodiscard]] std::array<QuantizationTable, 2> MakeQuantizationTables(int q);

// The tables of ITU-T T.81 table K.1 and K.2 in zig-zag order.
extern const QuantizationTable BaseLumaQuantizationTable;
extern const QuantizationTable BaseChromaQuantizationTable;

// The typical Huffman tables of ITU-T T.81 annex K.3: the 16 code-length
// counts and the symbols.
struct HuffmanTable {
  common::ByteView Codes;
  common::ByteView Symbols;
};
extern const HuffmanTable LumaDCHuffmanTable;
extern const HuffmanTable LumaACHuffmanTable;
extern const HuffmanTable ChromaDCHuffmanTable;
extern const HuffmanTable ChromaACHuffmanTable;

}  // namespace rivelka::format::rtpmjpeg
