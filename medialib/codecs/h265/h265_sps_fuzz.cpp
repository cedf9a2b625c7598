// Fuzz target: the H.265 SPS reader, on the input as a whole NAL unit and as
// the body of an SPS NAL unit, and the short-term reference picture set
// reader on its own, as slice headers use it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "medialib/codecs/h265/sps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const common::ByteView buf(data, size);
  {
    pelkora::h265::SPS sps;
    (void)sps.Unmarshal(buf);
    (void)sps.Width(), (void)sps.Height(), (void)sps.FPS();
  }

  std::vector<uint8_t> nalu = {0x42, 0x01};
  nalu.insert(nalu.end(), data, data + size);
  pelkora::h265::SPS sps;
  if (sps.Unmarshal(nalu)) {
    (void)sps.Width(), (void)sps.Height(), (void)sps.FPS();
  }

  // A slice header's set, predicted from the sets of that SPS.
  const auto num = static_cast<uint32_t>(sps.ShortTermRefPicSets.size());
  pelkora::h265::SPS_ShortTermRefPicSet set;
  int64_t pos = 0;
  (void)set.UnmarshalBits(buf, pos, num, num, sps.ShortTermRefPicSets);
  return 0;
}
