// Fuzz target: the MPEG-4 audio depacketiser fed a sequence of packets cut from the
// input. Each packet is a flags byte (bit 0 marker, bit 1 skip a sequence
// number, bit 2 next timestamp, bits 4-7 the high bits of the length), a
// length byte and that many payload bytes.
// The first three bytes choose the widths of the AU-header fields (0 to
// 100; the AU-size at least 1). Every AU handed out must be non-empty.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "rtsplib/format/rtpmpeg4audio/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtpmpeg4audio::Decoder d;
  if (size < 3) return 0;
  d.SizeLength = 1 + data[0] % rtpmpeg4audio::MaxFieldLength;
  d.IndexLength = data[1] % (rtpmpeg4audio::MaxFieldLength + 1);
  d.IndexDeltaLength = data[2] % (rtpmpeg4audio::MaxFieldLength + 1);
  if (!d.Init()) std::abort();
  data += 3;
  size -= 3;
  uint16_t seq = 0;
  uint32_t ts = 0;
  size_t pos = 0;
  while (size - pos >= 2) {
    const uint8_t flags = data[pos];
    const size_t len = std::min<size_t>(((flags >> 4) << 8) | data[pos + 1], size - pos - 2);
    pos += 2;
    rivelka::rtp::Packet pkt;
    pkt.Marker = (flags & 1) != 0;
    seq = static_cast<uint16_t>(seq + ((flags & 2) != 0 ? 2 : 1));
    if ((flags & 4) != 0) ts += 1024;
    pkt.SequenceNumber = seq;
    pkt.Timestamp = ts;
    pkt.Payload = common::SharedBytes::Copy(common::ByteView(data + pos, len));
    pos += len;

    auto out = d.Decode(pkt);
    if (!out) continue;
    if (out->empty()) std::abort();
    for (const auto& au : *out) {
      if (au.empty()) std::abort();
    }
  }
  return 0;
}
