// Fuzz target: the MPEG-4 audio depacketiser (AU headers) fed a sequence of
// RTP packets. The first three bytes choose the widths of the AU-header
// fields (0 to 100; the AU-size at least 1), the rest are the records of
// fuzz/packet_sequence.hpp (the seeds are packets that ffmpeg sent, with
// the widths of its SDP). Every AU handed out must be non-empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/packet_sequence.hpp"
#include "rtsplib/format/rtpmpeg4audio/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  if (size < 3) return 0;
  rtpmpeg4audio::Decoder d;
  d.SizeLength = 1 + data[0] % rtpmpeg4audio::MaxFieldLength;
  d.IndexLength = data[1] % (rtpmpeg4audio::MaxFieldLength + 1);
  d.IndexDeltaLength = data[2] % (rtpmpeg4audio::MaxFieldLength + 1);
  if (!d.Init()) std::abort();
  fuzz::ForEachPacket({data + 3, size - 3}, [&](const rivelka::rtp::Packet& pkt) {
    auto out = d.Decode(pkt);
    if (!out) return;
    if (out->empty()) std::abort();
    for (const auto& au : *out) {
      if (au.empty()) std::abort();
    }
  });
  return 0;
}
