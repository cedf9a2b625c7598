// Fuzz target: the JPEG depacketiser fed a sequence of packets cut from the
// input. Each packet is a flags byte (bit 0 marker), a length byte and that
// many payload bytes. Every image handed out must be a JPEG file: SOI at
// the start, EOI at the end.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>

#include "rtsplib/format/rtpmjpeg/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtpmjpeg::Decoder d;
  if (!d.Init()) std::abort();
  uint16_t seq = 0;
  size_t pos = 0;
  while (size - pos >= 2) {
    const uint8_t flags = data[pos];
    const size_t len = std::min<size_t>(data[pos + 1], size - pos - 2);
    pos += 2;
    rivelka::rtp::Packet pkt;
    pkt.Marker = (flags & 1) != 0;
    pkt.SequenceNumber = seq++;
    pkt.Payload = common::SharedBytes::Copy(common::ByteView(data + pos, len));
    pos += len;

    auto img = d.Decode(pkt);
    if (!img) continue;
    const size_t n = img->size();
    if (n < 4 || (*img)[0] != 0xFF || (*img)[1] != 0xD8 || (*img)[n - 2] != 0xFF || (*img)[n - 1] != 0xD9) {
      std::abort();
    }
  }
  return 0;
}
