// Fuzz target: the VP9 frame header and the VP8 and VP9 key-frame tests on
// arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "medialib/codecs/vp8/is_random_access.hpp"
#include "medialib/codecs/vp9/header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::ByteView buf(data, size);
  pelkora::vp9::Header h;
  if (h.Unmarshal(buf)) {
    (void)h.Width();
    (void)h.Height();
    (void)h.ChromaSubsampling();
  }
  (void)pelkora::vp9::IsRandomAccess(buf);
  (void)pelkora::vp8::IsRandomAccess(buf);
  return 0;
}
