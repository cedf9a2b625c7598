// Fuzz target: the H.264 depacketiser fed a sequence of packets cut from the
// input. Each packet is a flags byte (bit 0 marker, bit 1 skip a sequence
// number, bit 2 next timestamp), a length byte and that many payload bytes.
// Every access unit handed out must respect the limits and hold no empty
// NAL unit.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "rtsplib/format/rtph264/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtph264::Decoder d;
  if (!d.Init()) std::abort();
  uint16_t seq = 0;
  uint32_t ts = 0;
  size_t pos = 0;
  while (size - pos >= 2) {
    const uint8_t flags = data[pos];
    const size_t len = std::min<size_t>(data[pos + 1], size - pos - 2);
    pos += 2;
    rivelka::rtp::Packet pkt;
    pkt.Marker = (flags & 1) != 0;
    seq = static_cast<uint16_t>(seq + ((flags & 2) != 0 ? 2 : 1));
    if ((flags & 4) != 0) ts += 3000;
    pkt.SequenceNumber = seq;
    pkt.Timestamp = ts;
    pkt.Payload = common::SharedBytes::Copy(common::ByteView(data + pos, len));
    pos += len;

    auto au = d.Decode(pkt);
    if (!au) continue;
    size_t total = 0;
    if (au->empty() || au->size() > rtph264::MaxNALUsPerAccessUnit) std::abort();
    for (const auto& n : *au) {
      if (n.empty()) std::abort();
      total += n.size();
    }
    if (total > rtph264::MaxAccessUnitSize) std::abort();
  }
  return 0;
}
