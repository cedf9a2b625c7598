// Fuzz target: the KLV depacketiser fed a sequence of packets cut from the
// input. Each packet is a flags byte (bit 0 marker, bit 1 skip a sequence
// number, bit 2 next timestamp, bit 3 repeat the payload 256 times so that
// the size limit is reached), a length byte and that many payload bytes.
// Every unit handed out must respect the limit and start with the
// universal-label prefix.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "rtsplib/format/rtpklv/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtpklv::Decoder d;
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
    const common::ByteView raw(data + pos, len);
    pos += len;
    if ((flags & 8) != 0) {
      common::Bytes big;
      for (int i = 0; i < 256; ++i) big.insert(big.end(), raw.begin(), raw.end());
      pkt.Payload = common::SharedBytes(std::move(big));
    } else {
      pkt.Payload = common::SharedBytes::Copy(raw);
    }

    auto unit = d.Decode(pkt);
    if (!unit) continue;
    if (unit->size() > rtpklv::MaxUnitSize || unit->size() < 4 || (*unit)[0] != 0x06 || (*unit)[3] != 0x34) {
      std::abort();
    }
  }
  return 0;
}
