// The variable-length integer of Media over QUIC Transport as this system
// speaks it (drafts 16 to 19).
//
// Not QUIC's integer with two length bits: the length is told by the leading
// one bits of the first byte, from 1 to 9 bytes. The value is the bits of the
// first byte after its leading ones and the zero that ends them (none for
// 0xFE and 0xFF), then the other bytes, most significant first:
//
//   first byte    bytes  value bits      first byte    bytes  value bits
//   0xxxxxxx      1      7               111110xx      6      42
//   10xxxxxx      2      14              1111110x      7      49
//   110xxxxx      3      21              11111110      8      56
//   1110xxxx      4      28              11111111      9      64
//   11110xxx      5      35
//
// Every first byte is valid. Writers pick the shortest form; readers accept
// longer ones too (80 05 reads as 5).
//
//   varint::Varint v{300};
//   uint8_t out[varint::MaxSize];
//   size_t n = v.MarshalTo(out);                 // 81 2C
//   auto used = v.Unmarshal(received);           // bytes used, or "not enough bytes"
//
// `Parser` reads one varint from bytes that arrive in pieces (see
// moq/wire/wire.hpp for how the readers of this wire meet a byte stream).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/buffered_reader.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velm::protocols::moq::varint {

// The longest form.
inline constexpr size_t MaxSize = 9;

// The length of the varint that begins with `first`: 1 to 9.
[[nodiscard]] constexpr size_t SizeOf(uint8_t first) noexcept {
  if (first < 0x80) return 1;
  if (first >= 0xFE) return first == 0xFE ? 8 : 9;
  return static_cast<size_t>(std::countl_one(first)) + 1;
}

// The length of the shortest form of v: 1 to 9.
[[nodiscard]] constexpr size_t Size(uint64_t v) noexcept {
  for (size_t n = 1; n <= 8; ++n) {
    if (v < (uint64_t{1} << (7 * n))) return n;
  }
  return 9;
}

// Writes the shortest form of v at the front of buf, which holds at least
// Size(v) bytes; returns the count written.
size_t Put(std::span<uint8_t> buf, uint64_t v) noexcept;

// The value of the complete varint at the front of buf (at least
// SizeOf(buf[0]) bytes).
[[nodiscard]] uint64_t Get(common::ByteView buf) noexcept;

struct Varint {
  uint64_t Value = 0;

  // Decodes from the front of buf and returns the count of bytes used.
  // Fails with "not enough bytes" when buf is empty or shorter than its
  // first byte announces.
  [[nodiscard]] common::Result<size_t> Unmarshal(common::ByteView buf);

  [[nodiscard]] size_t MarshalSize() const noexcept { return Size(Value); }
  // buf holds at least MarshalSize() bytes; returns the count written.
  size_t MarshalTo(std::span<uint8_t> buf) const noexcept { return Put(buf, Value); }
  [[nodiscard]] common::Bytes Marshal() const;

  // Reads one varint off a stream in two exact reads: its first byte, then
  // the bytes that byte announces. A read that gets no byte gives the
  // stream's ErrEOF, one that gets some but not all ErrUnexpectedEOF; other
  // errors of the stream pass through unchanged.
  [[nodiscard]] common::Status Read(common::BufferedReader& br);
};

// One varint from bytes that arrive in pieces. Never fails: every first
// byte is valid.
class Parser {
 public:
  // Consumes what the varint still needs of `in`, adding the count to
  // `used`; true once the varint is complete (Value() then holds it).
  bool Parse(common::ByteView in, size_t& used) noexcept;
  [[nodiscard]] uint64_t Value() const noexcept { return value_; }
  // Whether the stream would now end inside an exact read: after some of
  // the bytes that follow the first one, but not all.
  [[nodiscard]] bool Inside() const noexcept { return got_ > 1 && got_ < len_; }
  void Reset() noexcept { got_ = len_ = 0; }

 private:
  std::array<uint8_t, MaxSize> buf_{};
  uint8_t got_ = 0;
  uint8_t len_ = 0;  // 0 until the first byte arrived
  uint64_t value_ = 0;
};

}  // namespace velm::protocols::moq::varint
