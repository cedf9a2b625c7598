// Helpers of the MIKEY readers and writers: big-endian numbers and the
// length checks of fields the writer fills from the record's contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"
#include "common/format.hpp"

namespace rivelka::mikey::detail {

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline uint64_t Get64(const uint8_t* p) { return static_cast<uint64_t>(Get32(p)) << 32 | Get32(p + 4); }

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}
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
