// Fuzz target: the MPEG-1/2 audio depacketiser fed a sequence of RTP packets
// (the records of fuzz/packet_sequence.hpp; the seeds are MP2 and MP3
// packets that ffmpeg sent). Every frame handed out must be exactly as long
// as its header says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/packet_sequence.hpp"
#include "medialib/codecs/mpeg1audio/frame_header.hpp"
#include "rtsplib/format/rtpmpeg1audio/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtpmpeg1audio::Decoder d;
  if (!d.Init()) std::abort();
  fuzz::ForEachPacket({data, size}, [&](const rivelka::rtp::Packet& pkt) {
    auto out = d.Decode(pkt);
    if (!out) return;
    for (const auto& f : *out) {
      pelkora::mpeg1audio::FrameHeader h;
      if (!h.Unmarshal(f) || static_cast<size_t>(h.FrameLen()) != f.size()) std::abort();
    }
  });
  return 0;
}
