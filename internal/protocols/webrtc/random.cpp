/*
 * Fills a small zeroed array from the shared random source and joins its bytes, the first one
 * highest, so 0x12, 0x34 gives 0x1234.
 */
#include "internal/protocols/webrtc/random.hpp"

#include <array>

#include "common/random.hpp"

namespace velm::protocols::webrtc {

common::Result<uint32_t> randUint32() {
  std::array<uint8_t, 4> b{};
  common::RandomBytes(b);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

common::Result<uint16_t> randUint16() {
  std::array<uint8_t, 2> b{};
  common::RandomBytes(b);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace velm::protocols::webrtc
