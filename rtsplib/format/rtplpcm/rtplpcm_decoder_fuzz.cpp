// Fuzz target: the LPCM depacketiser fed a sequence of packets cut from the
// input. Each packet is a flags byte (bit 0 marker, bit 1 skip a sequence
// number, bit 2 next timestamp, bits 4-7 the high bits of the length), a
// length byte and that many payload bytes.
// Every run of samples handed out must be the non-empty payload.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "rtsplib/format/rtplpcm/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtplpcm::Decoder d;
  if (!d.Init()) std::abort();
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
    if (out->empty() || out->data() != pkt.Payload.data()) std::abort();
  }
  return 0;
}
