// Fuzz target: the H.265 PPS reader, on the input as a whole NAL unit and as
// the body of a PPS NAL unit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "medialib/codecs/h265/pps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelkora::h265::PPS pps;
  (void)pps.Unmarshal(common::ByteView(data, size));
  std::vector<uint8_t> nalu = {0x44, 0x01};
  nalu.insert(nalu.end(), data, data + size);
  pelkora::h265::PPS body;
  (void)body.Unmarshal(nalu);
  return 0;
}
