// Fuzz target: the MPEG-1/2 video depacketiser fed a sequence of RTP packets
// (the records of fuzz/packet_sequence.hpp, grown records included; the
// seeds are packets that ffmpeg sent). Every frame handed out must respect
// the limit and pass ValidateFrame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/packet_sequence.hpp"
#include "rtsplib/format/rtpmpeg1video/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtpmpeg1video::Decoder d;
  if (!d.Init()) std::abort();
  fuzz::ForEachPacket(
      {data, size},
      [&](const rivelka::rtp::Packet& pkt) {
        auto frame = d.Decode(pkt);
        if (!frame) return;
        if (frame->size() > rtpmpeg1video::MaxFrameSize || !rtpmpeg1video::ValidateFrame(*frame)) std::abort();
      },
      rtpmpeg1video::MaxFrameSize / 4);
  return 0;
}
