// Fuzz target: the VP9 depacketiser fed a sequence of RTP packets (the
// records of fuzz/packet_sequence.hpp; the seeds are packets that ffmpeg
// sent). Every frame handed out must be non-empty and within MaxFrameSize,
// and every payload descriptor read must be written back in as many bytes,
// which read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/packet_sequence.hpp"
#include "rtsplib/format/rtpvp9/decoder.hpp"
#include "rtsplib/format/rtpvp9/payload_descriptor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtpvp9::Decoder d;
  if (!d.Init()) std::abort();
  fuzz::ForEachPacket({data, size}, [&](const rivelka::rtp::Packet& pkt) {
    rtpvp9::PayloadDescriptor desc;
    if (auto n = desc.Unmarshal(pkt.Payload)) {
      const auto bytes = desc.Marshal();
      rtpvp9::PayloadDescriptor again;
      auto m = again.Unmarshal(bytes);
      if (bytes.size() != *n || !m || *m != *n || again.Marshal() != bytes) std::abort();
    }

    auto frame = d.Decode(pkt);
    if (!frame) return;
    if (frame->empty() || frame->size() > rtpvp9::MaxFrameSize) std::abort();
  });
  return 0;
}
