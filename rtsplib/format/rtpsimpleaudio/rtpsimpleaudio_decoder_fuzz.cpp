// Fuzz target: the single-frame audio depacketiser fed a sequence of RTP
// packets (the records of fuzz/packet_sequence.hpp; the seeds are G.711,
// G.722 and Opus packets that ffmpeg sent). Every frame handed out must be
// the non-empty payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/packet_sequence.hpp"
#include "rtsplib/format/rtpsimpleaudio/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtpsimpleaudio::Decoder d;
  if (!d.Init()) std::abort();
  fuzz::ForEachPacket({data, size}, [&](const rivelka::rtp::Packet& pkt) {
    auto out = d.Decode(pkt);
    if (!out) return;
    if (out->empty() || out->data() != pkt.Payload.data()) std::abort();
  });
  return 0;
}
