// The input of fuzz targets that take a sequence of RTP packets (the payload
// format depacketisers): records of a 2-byte big-endian length and that many
// bytes of one RTP packet, header included, as a socket would receive it.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     rtph264::Decoder dec;
//     if (!dec.Init()) __builtin_trap();
//     fuzz::ForEachPacket({data, size}, [&](const rivelka::rtp::Packet& pkt) { (void)dec.Decode(pkt); });
//     return 0;
//   }
//
// Records that are not valid RTP packets are skipped, as a receiver drops
// them; a record cut short by the end of the input ends the sequence. The
// seeds (fuzz/corpus/<target>/*.rtp) are packets that ffmpeg or GStreamer
// sent, written in this form by scripts/fuzz_seeds.py (GStreamer's
// rtpstreampay writes it too, RFC 4571); `Records` writes the same form.
//
// Depacketisers that cap the size of what they join take a grown size: a
// record whose length has its top bit set (a real packet is shorter than
// 32 KiB) then stands for its packet with the payload repeated up to that
// many bytes, so that a few short records reach the cap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace fuzz {

// Calls f(const rivelka::rtp::Packet&) for each valid packet of the input, in
// order. Each packet owns a copy of its payload. With grown_size above 0,
// records marked as grown have their payload repeated up to grown_size bytes.
template <typename F>
void ForEachPacket(common::ByteView in, F&& f, size_t grown_size = 0) {
  while (in.size() >= 2) {
    size_t len = static_cast<size_t>(in[0]) << 8 | in[1];
    const bool grow = grown_size > 0 && (len & 0x8000) != 0;
    if (grown_size > 0) len &= 0x7FFF;
    in = in.subspan(2);
    if (len > in.size()) return;
    rivelka::rtp::Packet pkt;
    if (pkt.Unmarshal(in.first(len))) {
      if (grow && !pkt.Payload.empty()) {
        const common::ByteView unit = pkt.Payload;
        common::Bytes big;
        big.reserve(grown_size);
        while (big.size() < grown_size) {
          const size_t n = std::min(unit.size(), grown_size - big.size());
          big.insert(big.end(), unit.begin(), unit.begin() + static_cast<std::ptrdiff_t>(n));
        }
        pkt.Payload = common::SharedBytes(std::move(big));
      }
      f(static_cast<const rivelka::rtp::Packet&>(pkt));
    }
    in = in.subspan(len);
  }
}

// The record form of packets already written to bytes.
inline common::Bytes Records(std::span<const common::Bytes> packets) {
  common::Bytes out;
  for (const auto& p : packets) {
    out.push_back(static_cast<uint8_t>(p.size() >> 8));
    out.push_back(static_cast<uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace fuzz
