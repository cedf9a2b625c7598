// Fuzz target: the MPEG-1/2 video depacketiser fed a sequence of packets cut
// from the input. Each packet is a flags byte (bit 0 marker, bit 1 skip a
// sequence number), a length byte and that many payload bytes; a payload
// that starts with 0xFF repeats its first 16 payload bytes (after that
// byte) 4096 times, so that the frame size limit is reached. Every frame
// handed out must respect the limit and pass ValidateFrame.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "rtsplib/format/rtpmpeg1video/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtpmpeg1video::Decoder d;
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
    const common::ByteView raw(data + pos, len);
    pos += len;
    if (len > 1 && raw[0] == 0xFF) {
      const auto unit = raw.subspan(1, std::min<size_t>(16, len - 1));
      common::Bytes big;
      for (int i = 0; i < 4096; ++i) big.insert(big.end(), unit.begin(), unit.end());
      pkt.Payload = common::SharedBytes(std::move(big));
    } else {
      pkt.Payload = common::SharedBytes::Copy(raw);
    }

    auto frame = d.Decode(pkt);
    if (!frame) continue;
    if (frame->size() > rtpmpeg1video::MaxFrameSize || !rtpmpeg1video::ValidateFrame(*frame)) std::abort();
  }
  return 0;
}
