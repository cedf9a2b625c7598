// Fuzz target: the AV1 sequence header reader on arbitrary OBUs.
#include <cstddef>
#include <cstdint>

#include "medialib/codecs/av1/sequence_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelkora::av1::SequenceHeader sh;
  if (sh.Unmarshal(common::ByteView(data, size))) {
    (void)sh.Width();
    (void)sh.Height();
  }
  return 0;
}
