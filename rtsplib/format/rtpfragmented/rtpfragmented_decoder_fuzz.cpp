// Fuzz target: the fragmented-frame depacketiser (MPEG-4 Visual, MPEG-4
// audio in LATM) fed a sequence of RTP packets (the records of
// fuzz/packet_sequence.hpp, grown records included; the seeds are packets
// that ffmpeg sent). Every frame handed out must be non-empty and within
// the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/packet_sequence.hpp"
#include "rtsplib/format/rtpfragmented/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtpfragmented::Decoder d;
  if (!d.Init()) std::abort();
  fuzz::ForEachPacket(
      {data, size},
      [&](const rivelka::rtp::Packet& pkt) {
        auto out = d.Decode(pkt);
        if (!out) return;
        if (out->empty() || out->size() > rtpfragmented::MaxFrameSize) std::abort();
      },
      rtpfragmented::MaxFrameSize / 4);
  return 0;
}
