// Helpers of the MIKEY readers and writers: big-endian numbers and the
// length checks of fields the writer fills from the record's contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/big_endian.hpp"
#include "common/error.hpp"
#include "common/format.hpp"

namespace rivelka::mikey::detail {

using common::bigendian::Get16;
using common::bigendian::Get32;
using common::bigendian::Put16;
using common::bigendian::Put32;

inline uint64_t Get64(const uint8_t* p) { return static_cast<uint64_t>(Get32(p)) << 32 | Get32(p + 4); }

inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v >> 32));
  Put32(p + 4, static_cast<uint32_t>(v));
}

// A length or count that the writer stores in a field of `max` at most; a
// larger one would be written truncated and give a message that does not
// read back, so writing fails instead.
inline common::Status CheckFits(std::string_view what, size_t n, size_t max) {
  if (n > max) return common::Fail(common::Sprintf("%s is %d, maximum is %d", what, n, max));
  return common::Ok();
}

}  // namespace rivelka::mikey::detail
