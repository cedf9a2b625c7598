// Fuzz target: the MPEG-4 Visual configuration check on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "medialib/codecs/mpeg4video/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)pelkora::mpeg4video::IsValidConfig(common::ByteView(data, size));
  return 0;
}
