// Fuzz target: the MPEG-TS depacketiser fed a sequence of RTP packets (the
// records of fuzz/packet_sequence.hpp; the seeds are packets that ffmpeg's
// rtp_mpegts muxer sent). Every TS packet handed out must be 188 bytes
// beginning with the sync byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/packet_sequence.hpp"
#include "rtsplib/format/rtpmpegts/decoder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rivelka::format;
  rtpmpegts::Decoder d;
  if (!d.Init()) std::abort();
  fuzz::ForEachPacket({data, size}, [&](const rivelka::rtp::Packet& pkt) {
    auto out = d.Decode(pkt);
    if (!out) return;
    if (out->empty()) std::abort();
    for (const auto& p : *out) {
      if (p.size() != rtpmpegts::TSPacketSize || p[0] != rtpmpegts::SyncByte) std::abort();
    }
  });
  return 0;
}
