// Bit-level reading and writing of codec bitstreams.
//
// Free functions over a caller-owned buffer and a caller-owned bit position
// (a signed 64-bit count of bits from the start). Bits are taken most
// significant first. Checked readers return "not enough bits" (or "invalid
// value" for an Exp-Golomb prefix of more than 32 zeros); the `Unsafe`
// variants check nothing, so a parser tests `HasSpace` once for a run of
// fixed-width fields and then reads them at the cost of a shift and a mask.
//
// Writers OR the first partial byte and overwrite the later ones, so they
// fill a zero-initialised buffer, sized in advance, strictly in order.
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::bits {

inline constexpr common::ErrorKind ErrNotEnoughBits{"not enough bits"};
inline constexpr common::ErrorKind ErrInvalidValue{"invalid value"};

[[nodiscard]] inline common::Status HasSpace(common::ByteView buf, int64_t pos, int n) {
  if (static_cast<int64_t>(n) > static_cast<int64_t>(buf.size()) * 8 - pos) {
    return common::Fail(ErrNotEnoughBits);
  }
  return {};
}

// Reads n (0 to 64) bits; the caller guarantees they are there.
inline uint64_t ReadBitsUnsafe(common::ByteView buf, int64_t& pos, int n) {
  if (n == 0) return 0;
  const auto byte_at = [&](int64_t p) { return static_cast<uint64_t>(buf[static_cast<size_t>(p >> 3)]); };
  const int r = 8 - static_cast<int>(pos & 7);
  if (n < r) {
    const uint64_t v = (byte_at(pos) >> (r - n)) & ((uint64_t{1} << n) - 1);
    pos += n;
    return v;
  }
  uint64_t v = byte_at(pos) & ((uint64_t{1} << r) - 1);
  pos += r;
  n -= r;
  while (n >= 8) {
    v = (v << 8) | byte_at(pos);
    pos += 8;
    n -= 8;
  }
  if (n > 0) {
    v = (v << n) | (byte_at(pos) >> (8 - n));
    pos += n;
  }
  return v;
}

[[nodiscard]] inline common::Result<uint64_t> ReadBits(common::ByteView buf, int64_t& pos, int n) {
  if (auto ok = HasSpace(buf, pos, n); !ok) return common::Fail(ok.error());
  return ReadBitsUnsafe(buf, pos, n);
}

inline bool ReadFlagUnsafe(common::ByteView buf, int64_t& pos) {
  const bool v = ((buf[static_cast<size_t>(pos >> 3)] >> (7 - (pos & 7))) & 1) != 0;
  ++pos;
  return v;
}

[[nodiscard]] inline common::Result<bool> ReadFlag(common::ByteView buf, int64_t& pos) {
  if (auto ok = HasSpace(buf, pos, 1); !ok) return common::Fail(ok.error());
  return ReadFlagUnsafe(buf, pos);
}

// Exp-Golomb ue(v) of H.264 and H.265.
[[nodiscard]] common::Result<uint32_t> ReadGolombUnsigned(common::ByteView buf, int64_t& pos);

// Exp-Golomb se(v): code numbers 0, 1, 2, 3, 4 give 0, 1, -1, 2, -2.
[[nodiscard]] common::Result<int32_t> ReadGolombSigned(common::ByteView buf, int64_t& pos);

// Writes the low n (0 to 64) bits of v; the value must fit in n bits and the
// buffer must have room.
inline void WriteBitsUnsafe(std::span<uint8_t> buf, int64_t& pos, uint64_t v, int n) {
  if (n == 0) return;
  const int r = 8 - static_cast<int>(pos & 7);
  auto at = [&](int64_t p) -> uint8_t& { return buf[static_cast<size_t>(p >> 3)]; };
  if (n < r) {
    at(pos) |= static_cast<uint8_t>(v << (r - n));
    pos += n;
    return;
  }
  at(pos) |= static_cast<uint8_t>(v >> (n - r));
  pos += r;
  n -= r;
  while (n >= 8) {
    at(pos) = static_cast<uint8_t>(v >> (n - 8));
    pos += 8;
    n -= 8;
  }
  if (n > 0) {
    at(pos) = static_cast<uint8_t>((v & ((uint64_t{1} << n) - 1)) << (8 - n));
    pos += n;
  }
}

inline void WriteFlagUnsafe(std::span<uint8_t> buf, int64_t& pos, bool v) { WriteBitsUnsafe(buf, pos, v ? 1 : 0, 1); }

}  // namespace pelkora::bits
