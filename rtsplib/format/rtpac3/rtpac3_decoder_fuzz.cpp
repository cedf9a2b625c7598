// Fuzz target: the AC-3 depacketiser fed a sequence of RTP packets (the
// records of fuzz/packet_sequence.hpp; the seeds are packets that
// GStreamer's rtpac3pay sent). Every frame handed out must be exactly as
// long as its sync information says.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/packet_sequence.hpp"
#include "medialib/codecs/ac3/sync_info.hpp"
#include "rtsplib/format/rtpac3/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtpac3::Decoder d;
  if (!d.Init()) std::abort();
  fuzz::ForEachPacket({data, size}, [&](const rivelka::rtp::Packet& pkt) {
    auto out = d.Decode(pkt);
    if (!out) return;
    for (const auto& f : *out) {
      pelkora::ac3::SyncInfo si;
      if (!si.Unmarshal(f) || static_cast<size_t>(si.FrameSize()) != f.size()) std::abort();
    }
  });
  return 0;
}
