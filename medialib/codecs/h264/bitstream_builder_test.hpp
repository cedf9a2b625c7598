// Test helper: writes the RBSP of an H.264 NAL unit field by field (u(n),
// ue(v), se(v)) and gives the NAL unit with its header and emulation
// prevention, so that tests state their fixtures as syntax elements.
#pragma once

#include <cstdint>
#include <vector>

namespace pelkora::h264::testing {

class BitstreamBuilder {
 public:
  BitstreamBuilder& U(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) Bit(((value >> i) & 1) != 0);
    return *this;
  }
  BitstreamBuilder& Flag(bool v) { return Bit(v); }
  BitstreamBuilder& Ue(uint64_t value) {
    const uint64_t code = value + 1;
    int len = 0;
    while ((code >> len) > 1) ++len;
    U(0, len);
    return U(code, len + 1);
  }
  BitstreamBuilder& Se(int64_t value) { return Ue(value > 0 ? uint64_t(2 * value - 1) : uint64_t(-2 * value)); }

  // The RBSP, ended by rbsp_trailing_bits.
  [[nodiscard]] std::vector<uint8_t> RBSP() const {
    BitstreamBuilder b = *this;
    b.Bit(true);
    while (b.nbits_ % 8 != 0) b.Bit(false);
    return b.bytes_;
  }

  // The NAL unit: header byte, then the RBSP with emulation prevention.
  [[nodiscard]] std::vector<uint8_t> NALU(uint8_t header) const {
    std::vector<uint8_t> out = {header};
    int zeros = 0;
    for (uint8_t byte : RBSP()) {
      if (zeros >= 2 && byte <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
  }

 private:
  BitstreamBuilder& Bit(bool v) {
    if (nbits_ % 8 == 0) bytes_.push_back(0);
    if (v) bytes_.back() |= static_cast<uint8_t>(0x80 >> (nbits_ % 8));
    ++nbits_;
    return *this;
  }

  std::vector<uint8_t> bytes_;
  size_t nbits_ = 0;
};

}  // namespace pelkora::h264::testing
