#include "medialib/bits/bits.hpp"

namespace pelkora::bits {

common::Result<uint32_t> ReadGolombUnsigned(common::ByteView buf, int64_t& pos) {
  const int64_t total = static_cast<int64_t>(buf.size()) * 8;
  int leading_zeros = 0;
  while (true) {
    if (pos >= total) return common::Fail(ErrNotEnoughBits);
    if (ReadFlagUnsafe(buf, pos)) break;
    if (++leading_zeros > 32) return common::Fail(ErrInvalidValue);
  }
  if (total - pos < leading_zeros) return common::Fail(ErrNotEnoughBits);
  const uint64_t suffix = ReadBitsUnsafe(buf, pos, leading_zeros);
  return static_cast<uint32_t>((uint64_t{1} << leading_zeros) - 1 + suffix);
}

common::Result<int32_t> ReadGolombSigned(common::ByteView buf, int64_t& pos) {
  auto k = ReadGolombUnsigned(buf, pos);
  if (!k) return common::Fail(k.error());
  // Odd code numbers are positive, even ones negative (H.264 9.1.1); the
  // code number is taken as a signed 32-bit value, computed in 64 bits.
  const auto v = static_cast<int64_t>(static_cast<int32_t>(*k));
  if ((v & 1) != 0) return static_cast<int32_t>((v + 1) / 2);
  return static_cast<int32_t>(-(v / 2));
}

}  // namespace pelkora::bits
