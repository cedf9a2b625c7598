// Fuzz target: the VP9 depacketiser fed a sequence of packets cut from the
// input. Each packet is a flags byte (bit 0 marker, bit 1 skip a sequence
// number), a length byte and that many payload bytes. Every frame handed out
// must be non-empty and within MaxFrameSize, and every payload descriptor read
// must be written back in as many bytes, which read back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtsplib/format/rtpvp9/decoder.hpp"
#include "rtsplib/format/rtpvp9/payload_descriptor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtpvp9::Decoder d;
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

    rtpvp9::PayloadDescriptor desc;
    if (auto n = desc.Unmarshal(pkt.Payload)) {
      const auto bytes = desc.Marshal();
      rtpvp9::PayloadDescriptor again;
      auto m = again.Unmarshal(bytes);
      if (bytes.size() != *n || !m || *m != *n || again.Marshal() != bytes) std::abort();
    }

    auto frame = d.Decode(pkt);
    if (!frame) continue;
    if (frame->empty() || frame->size() > rtpvp9::MaxFrameSize) std::abort();
  }
  return 0;
}
