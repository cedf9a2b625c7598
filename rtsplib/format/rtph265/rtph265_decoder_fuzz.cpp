// Fuzz target: the H.265 depacketiser fed a sequence of RTP packets (the
// records of fuzz/packet_sequence.hpp; the seeds are packets that ffmpeg
// sent). Every access unit handed out must respect the limits and hold no empty
// NAL unit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/packet_sequence.hpp"
#include "rtsplib/format/rtph265/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtph265::Decoder d;
  if (!d.Init()) std::abort();
  fuzz::ForEachPacket({data, size}, [&](const rivelka::rtp::Packet& pkt) {
    auto au = d.Decode(pkt);
    if (!au) return;
    size_t total = 0;
    if (au->empty() || au->size() > rtph265::MaxNALUsPerAccessUnit) std::abort();
    for (const auto& n : *au) {
      if (n.empty()) std::abort();
      total += n.size();
    }
    if (total > rtph265::MaxAccessUnitSize) std::abort();
  });
  return 0;
}
