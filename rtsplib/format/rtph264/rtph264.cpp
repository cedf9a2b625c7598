/*
 * Cuts a buffer into NAL units at Annex B start codes in one forward scan, returning slices of the
 * buffer and a count that goes on after `keep` is reached.
 */
#include "rtsplib/format/rtph264/rtph264.hpp"

#include <array>
#include <cstring>

namespace rivelka::format::rtph264 {

SplitResult SplitNALUs(const common::SharedBytes& buf, size_t keep) {
  static constexpr std::array<uint8_t, 3> kStartCode = {0, 0, 1};
  SplitResult out;
  auto add = [&](size_t from, size_t to) {
    if (out.Count < keep) out.NALUs.push_back(buf.Slice(from, to - from));
    ++out.Count;
  };

  size_t pos = 0;
  while (pos < buf.size()) {
    const void* hit = memmem(buf.data() + pos, buf.size() - pos, kStartCode.data(), kStartCode.size());
    if (hit == nullptr) {
      add(pos, buf.size());
      break;
    }
    size_t code = static_cast<size_t>(static_cast<const uint8_t*>(hit) - buf.data());
    const size_t after = code + 3;
    // A zero before 00 00 01 belongs to a 4-byte start code.
    if (code > pos && buf[code - 1] == 0) --code;
    // Nothing lies between `pos` and a leading or repeated start code, so no empty unit is added.
    if (code > pos) add(pos, code);
    pos = after;
  }
  return out;
}

}  // namespace rivelka::format::rtph264
