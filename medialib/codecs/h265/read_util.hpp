// Field readers shared by the H.265 parameter-set and slice-header readers:
// each reads one syntax element into a field and returns the bit reader's
// error. Internal to the package.
#pragma once

#include <cstdint>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "medialib/bits/bits.hpp"

namespace pelkora::h265::detail {

[[nodiscard]] inline common::Status ReadUE(common::ByteView buf, int64_t& pos, uint32_t& out) {
  auto v = bits::ReadGolombUnsigned(buf, pos);
  if (!v) return common::Fail(v.error());
  out = *v;
  return common::Ok();
}

[[nodiscard]] inline common::Status ReadSE(common::ByteView buf, int64_t& pos, int32_t& out) {
  auto v = bits::ReadGolombSigned(buf, pos);
  if (!v) return common::Fail(v.error());
  out = *v;
  return common::Ok();
}

[[nodiscard]] inline common::Status ReadFlag(common::ByteView buf, int64_t& pos, bool& out) {
  auto v = bits::ReadFlag(buf, pos);
  if (!v) return common::Fail(v.error());
  out = *v;
  return common::Ok();
}

// Skips n bits, n given as a stream value that may be of any size.
[[nodiscard]] inline common::Status SkipBits(common::ByteView buf, int64_t& pos, int64_t n) {
  if (n > static_cast<int64_t>(buf.size()) * 8 - pos) return common::Fail(bits::ErrNotEnoughBits);
  pos += n;
  return common::Ok();
}

}  // namespace pelkora::h265::detail
