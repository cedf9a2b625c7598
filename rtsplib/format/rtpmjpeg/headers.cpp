#include "rtsplib/format/rtpmjpeg/headers.hpp"

#include <algorithm>

#include "common/format.hpp"

namespace rivelka::format::rtpmjpeg {

common::Result<size_t> HeaderJPEG::Unmarshal(common::ByteView buf) {
  if (buf.size() < Size) return common::Fail("buffer is too short");
  TypeSpecific = buf[0];
  FragmentOffset = (uint32_t{buf[1]} << 16) | (uint32_t{buf[2]} << 8) | uint32_t{buf[3]};
  Type = buf[4];
  if (Type != 0 && Type != 1 && Type != 64 && Type != 65) {
    return common::Fail(common::Sprintf("type %d is not supported", Type));
  }
  Quantization = buf[5];
  if (Quantization == 0 || (Quantization > 99 && Quantization < 128)) {
    return common::Fail(common::Sprintf("quantization %d is invalid", Quantization));
  }
  Width = buf[6] * 8;
  Height = buf[7] * 8;
  return Size;
}

void HeaderJPEG::Marshal(common::Bytes& buf) const {
  buf.insert(buf.end(), {
                            TypeSpecific,
                            static_cast<uint8_t>(FragmentOffset >> 16),
                            static_cast<uint8_t>(FragmentOffset >> 8),
                            static_cast<uint8_t>(FragmentOffset),
                            Type,
                            Quantization,
                            static_cast<uint8_t>(Width / 8),
                            static_cast<uint8_t>(Height / 8),
                        });
}

common::Result<size_t> HeaderRestartMarker::Unmarshal(common::ByteView buf) {
  if (buf.size() < Size) return common::Fail("buffer is too short");
  Interval = static_cast<uint16_t>((buf[0] << 8) | buf[1]);
  Count = static_cast<uint16_t>((buf[2] << 8) | buf[3]);
  return Size;
}

void HeaderRestartMarker::Marshal(common::Bytes& buf) const {
  buf.insert(buf.end(), {
                            static_cast<uint8_t>(Interval >> 8),
                            static_cast<uint8_t>(Interval),
                            static_cast<uint8_t>(Count >> 8),
                            static_cast<uint8_t>(Count),
                        });
}

common::Result<size_t> HeaderQuantizationTable::Unmarshal(common::ByteView buf) {
  if (buf.size() < 4) return common::Fail("buffer is too short");
  MBZ = buf[0];
  Precision = buf[1];
  if (Precision != 0) return common::Fail(common::Sprintf("precision %d is not supported", Precision));
  const int length = (buf[2] << 8) | buf[3];
  if (length != 64 && length != 128) {
    return common::Fail(common::Sprintf("table length %d is not supported", length));
  }
  const size_t size = 4 + static_cast<size_t>(length);
  if (buf.size() < size) return common::Fail("buffer is too short");
  std::copy_n(buf.begin() + 4, 64, Tables[0].begin());
  if (length == 128) {
    std::copy_n(buf.begin() + 4 + 64, 64, Tables[1].begin());
  } else {
    Tables[1] = Tables[0];  // one table for every component
  }
  return size;
}

const QuantizationTable BaseLumaQuantizationTable = {
    16, 11, 12, 14, 12,  10,  16,  14,  13,  14,  18,  17,  16,  19,  24,  40,   //
    26, 24, 22, 22, 24,  49,  35,  37,  29,  40,  58,  51,  61,  60,  57,  51,   //
    56, 55, 64, 72, 92,  78,  64,  68,  87,  69,  55,  56,  80,  109, 81,  87,   //
    95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99,   //
};

const QuantizationTable BaseChromaQuantizationTable = {
    17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,  //
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,  //
};

std::array<QuantizationTable, 2> MakeQuantizationTables(int q) {
  const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
  std::array<QuantizationTable, 2> out{};
  const QuantizationTable* bases[2] = {&BaseLumaQuantizationTable, &BaseChromaQuantizationTable};
  for (size_t t = 0; t < 2; ++t) {
    for (size_t i = 0; i < 64; ++i) {
      const int v = (scale * (*bases[t])[i] + 50) / 100;
      out[t][i] = static_cast<uint8_t>(std::clamp(v, 1, 255));
    }
  }
  return out;
}

namespace {

constexpr uint8_t kLumaDCCodes[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kDCSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr uint8_t kLumaACCodes[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D};
constexpr uint8_t kLumaACSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
    0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0,
    0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
    0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
    0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
    0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5,
    0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
    0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA,
};
constexpr uint8_t kChromaDCCodes[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
constexpr uint8_t kChromaACCodes[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr uint8_t kChromaACSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
    0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0,
    0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26,
    0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
    0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5,
    0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
    0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
    0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,
    0xF9, 0xFA,
};

}  // namespace

const HuffmanTable LumaDCHuffmanTable{kLumaDCCodes, kDCSymbols};
const HuffmanTable LumaACHuffmanTable{kLumaACCodes, kLumaACSymbols};
const HuffmanTable ChromaDCHuffmanTable{kChromaDCCodes, kDCSymbols};
const HuffmanTable ChromaACHuffmanTable{kChromaACCodes, kChromaACSymbols};

}  // namespace rivelka::format::rtpmjpeg
