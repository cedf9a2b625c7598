// G.711 μ-law and A-law expansion to 16-bit linear PCM (ITU-T G.711).
//
//   g711::Mulaw pcm;
//   pcm.Unmarshal(payload);   // 2 bytes per input byte, big-endian samples
//
// The decode tables give the signed sample of every code byte; μ-law
// magnitudes reach 32124 and A-law magnitudes 32256. They are computed at
// compile time, so they are complete before any use.
#pragma once

#include <array>
#include <cstdint>

#include "common/bytes.hpp"

namespace pelkora::g711 {

namespace detail {

constexpr std::array<int16_t, 256> MakeMulawTable() {
  std::array<int16_t, 256> t{};
  for (int v = 0; v < 256; ++v) {
    const int mag = (((~v & 0x0F) * 8) + 132) << (((v >> 4) & 7) ^ 7);
    t[static_cast<size_t>(v)] = static_cast<int16_t>((v & 0x80) != 0 ? mag - 132 : -(mag - 132));
  }
  return t;
}

constexpr std::array<int16_t, 256> MakeAlawTable() {
  std::array<int16_t, 256> t{};
  for (int v = 0; v < 256; ++v) {
    const int e = ((v >> 4) & 7) ^ 5;
    const int m = (v & 0x0F) ^ 5;
    const int mag = e == 0 ? (2 * m + 1) << 3 : (2 * m + 33) << (e + 2);
    t[static_cast<size_t>(v)] = static_cast<int16_t>((v & 0x80) != 0 ? mag : -mag);
  }
  return t;
}

}  // namespace detail

// The linear sample of each μ-law code byte.
inline constexpr std::array<int16_t, 256> MulawDecodeTable = detail::MakeMulawTable();

// The linear sample of each A-law code byte.
inline constexpr std::array<int16_t, 256> AlawDecodeTable = detail::MakeAlawTable();

// 16-bit linear samples, most significant byte first, decoded from μ-law.
struct Mulaw : common::Bytes {
  using common::Bytes::Bytes;

  // Replaces the content with the samples of the encoded bytes.
  void Unmarshal(common::ByteView encoded);
};

// 16-bit linear samples, most significant byte first, decoded from A-law.
struct Alaw : common::Bytes {
  using common::Bytes::Bytes;

  // Replaces the content with the samples of the encoded bytes.
  void Unmarshal(common::ByteView encoded);
};

}  // namespace pelkora::g711
