// Fuzz target: the SPS reader on arbitrary bytes after an SPS NAL unit
// header. A parsed record must give a picture between 1 and the largest
// allowed size and a finite, non-negative frame rate.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "medialib/codecs/h264/sps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> nalu = {0x67};
  nalu.insert(nalu.end(), data, data + size);
  pelkora::h264::SPS sps;
  if (!sps.Unmarshal(nalu)) return 0;
  const int width = sps.Width();
  const int height = sps.Height();
  const double fps = sps.FPS();
  constexpr int kMax = static_cast<int>(pelkora::h264::MaxSPSPictureSize);
  if (width < 1 || width > kMax || height < 1 || height > kMax) __builtin_trap();
  if (!std::isfinite(fps) || fps < 0) __builtin_trap();
  return 0;
}
