// Fuzz target: the AV1 depacketiser fed a sequence of packets cut from the
// input. Each packet is a flags byte (bit 0 marker, bit 1 skip a sequence
// number), a length byte and that many payload bytes. Every temporal unit
// handed out must respect the limits and hold no empty OBU.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtsplib/format/rtpav1/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtpav1::Decoder d;
  if (!d.Init()) std::abort();
  uint16_t seq = 0;
  size_t pos = 0;
  while (size - pos >= 2) {
    const uint8_t flags = data[pos];
    const size_t len = std::min<size_t>(data[pos + 1], size - pos - 2);
    pos += 2;
    rivelka::rtp::Packet pkt;
    pkt.Marker = (flags & 1) != 0;
    seq = static_cast<uint16_t>(seq + ((flags & 2) != 0 ? 2 : 1));
    pkt.SequenceNumber = seq;
    pkt.Payload = common::SharedBytes::Copy(common::ByteView(data + pos, len));
    pos += len;

    auto tu = d.Decode(pkt);
    if (!tu) continue;
    size_t total = 0;
    if (tu->empty() || tu->size() > rtpav1::MaxOBUsPerTemporalUnit) std::abort();
    for (const auto& o : *tu) {
      if (o.empty()) std::abort();
      total += o.size();
    }
    if (total > rtpav1::MaxTemporalUnitSize) std::abort();
  }
  return 0;
}
