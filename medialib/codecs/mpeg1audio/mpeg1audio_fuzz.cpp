// Fuzz target: MPEG-1/2 audio frame headers, walked frame by frame as the
// containers do.
#include <cstddef>
#include <cstdint>

#include "medialib/codecs/mpeg1audio/frame_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::ByteView buf(data, size);
  for (size_t off = 0; off < size;) {
    pelkora::mpeg1audio::FrameHeader h;
    if (!h.Unmarshal(buf.subspan(off))) break;
    if (h.FrameLen() < 24 || h.SampleCount() == 0) __builtin_trap();  // a frame always moves on
    off += static_cast<size_t>(h.FrameLen());
  }
  return 0;
}
