#include "medialib/codecs/opus/packet_duration.hpp"

namespace pelkora::opus {
namespace {

// Frame duration in 48 kHz samples by TOC configuration (RFC 6716 Table 2):
// SILK 10, 20, 40, 60 ms; hybrid 10, 20 ms; CELT 2.5, 5, 10, 20 ms.
constexpr int64_t kFrameSizes[32] = {
    480, 960, 1920, 2880, 480, 960, 1920, 2880, 480, 960, 1920, 2880,  // SILK
    480, 960, 480, 960,                                                // hybrid
    120, 240, 480, 960, 120, 240, 480, 960, 120, 240, 480, 960, 120, 240, 480, 960,  // CELT
};

}  // namespace

int64_t PacketDuration2(common::ByteView pkt) {
  if (pkt.empty()) return 0;
  const uint8_t toc = pkt[0];
  int64_t frames = 0;
  switch (toc & 3) {
    case 0:
      frames = 1;
      break;
    case 1:
    case 2:
      frames = 2;
      break;
    default:
      frames = pkt.size() >= 2 ? (pkt[1] & 0x3F) : 0;
      break;
  }
  return kFrameSizes[toc >> 3] * frames;
}

}  // namespace pelkora::opus
