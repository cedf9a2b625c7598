// Test helper: writes bitstream syntax field by field (u(n), ue(v), se(v),
// flags, copied bit ranges) and gives the bytes, the RBSP ended by
// rbsp_trailing_bits, or a NAL unit with its header and emulation
// prevention, so that tests state their H.264 and H.265 fixtures as syntax
// elements:
//
//   bits::testing::BitWriter w;
//   w.U(77, 8).UE(0).SE(-1).Flag(true);
//   common::Bytes sps = w.NALU(0x67);          // H.264: one header byte
//   common::Bytes vps = w.NALU(0x40, 0x01);    // H.265: two
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.hpp"

namespace pelkora::bits::testing {

class BitWriter {
 public:
  BitWriter& U(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back(((v >> i) & 1) != 0);
    return *this;
  }
  BitWriter& Flag(bool b) { return U(b ? 1 : 0, 1); }
  BitWriter& UE(uint64_t v) {
    const uint64_t x = v + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    U(0, len);
    return U(x, len + 1);
  }
  BitWriter& SE(int64_t v) { return UE(v > 0 ? static_cast<uint64_t>(2 * v - 1) : static_cast<uint64_t>(-2 * v)); }
  // The bits [from, to) of a byte string, most significant first.
  BitWriter& Copy(common::ByteView data, int64_t from, int64_t to) {
    for (int64_t p = from; p < to; ++p) bits_.push_back(((data[static_cast<size_t>(p / 8)] >> (7 - p % 8)) & 1) != 0);
    return *this;
  }
  BitWriter& Append(const BitWriter& o) {
    bits_.insert(bits_.end(), o.bits_.begin(), o.bits_.end());
    return *this;
  }
  // rbsp_trailing_bits: a one, then zeros up to a byte boundary.
  BitWriter& TrailingBits() {
    Flag(true);
    while (bits_.size() % 8 != 0) Flag(false);
    return *this;
  }

  [[nodiscard]] size_t Size() const { return bits_.size(); }

  // The bits as bytes, the last one padded with zeros.
  [[nodiscard]] common::Bytes Bytes() const {
    common::Bytes out((bits_.size() + 7) / 8);
    for (size_t i = 0; i < bits_.size(); ++i) {
      if (bits_[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    return out;
  }
  // The same with emulation prevention bytes inserted.
  [[nodiscard]] common::Bytes Escaped() const {
    common::Bytes out;
    int zeros = 0;
    for (uint8_t b : Bytes()) {
      if (zeros >= 2 && b <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(b);
      zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
  }
  // The RBSP: the bits ended by rbsp_trailing_bits.
  [[nodiscard]] common::Bytes RBSP() const {
    BitWriter body = *this;
    return body.TrailingBits().Bytes();
  }

  // A NAL unit: the header bytes, then the bits (ended by rbsp_trailing_bits
  // unless told otherwise) with emulation prevention.
  [[nodiscard]] common::Bytes NALU(uint8_t header) const { return WithHeader({header}, true); }
  [[nodiscard]] common::Bytes NALU(uint8_t header0, uint8_t header1, bool trailing_bits = true) const {
    return WithHeader({header0, header1}, trailing_bits);
  }

 private:
  [[nodiscard]] common::Bytes WithHeader(common::Bytes header, bool trailing_bits) const {
    BitWriter body = *this;
    if (trailing_bits) body.TrailingBits();
    const common::Bytes escaped = body.Escaped();
    header.insert(header.end(), escaped.begin(), escaped.end());
    return header;
  }

  std::vector<bool> bits_;
};

}  // namespace pelkora::bits::testing
