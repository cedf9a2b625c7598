/*
 * Parses a BER length field, rejecting bad byte counts before reading any length bytes.
 */
#include "rtsplib/format/rtpklv/rtpklv.hpp"

#include "common/format.hpp"

namespace rivelka::format::rtpklv {

common::Result<KLVLength> ParseKLVLength(common::ByteView buf) {
  if (buf.empty()) return common::Fail("insufficient data for length field");
  if (buf[0] < 0x80) return KLVLength{buf[0], 1};
  const size_t n = buf[0] & 0x7F;
  if (n == 0 || n > 8) return common::Fail(common::Sprintf("invalid length field: %d bytes", n));
  if (buf.size() < n + 1) return common::Fail("insufficient data for length field");
  uint64_t length = 0;
  // Big-endian: 82 01 00 gives 1, then 256. At most eight bytes are read, so no bits are shifted
  // out.
  for (size_t i = 1; i <= n; ++i) length = (length << 8) | buf[i];
  return KLVLength{length, n + 1};
}

}  // namespace rivelka::format::rtpklv
