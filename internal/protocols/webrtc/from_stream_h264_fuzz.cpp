// Fuzz target: H.264 access units of a publisher through FromStream's video
// callback (the drone makers' SEI filter, the shared packetiser at 1,188
// bytes), and every NAL unit through the SEI reader alone. The input is a
// run of NAL units, each after its length in one byte; a zero length ends an
// access unit. No packet may exceed the payload limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "internal/protocols/webrtc/from_stream_tracks.hpp"
#include "internal/unit/unit.hpp"
#include "rtsplib/format/h264.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = velm::protocols::webrtc::fromstream;
  auto f = std::make_shared<rivelka::format::H264>();
  f->PayloadTyp = 96;
  f->PacketizationMode = 1;
  auto m = std::make_shared<rivelka::description::Media>();
  m->Type = "video";
  m->Formats.push_back(f);
  rivelka::description::Session desc;
  desc.Medias.push_back(m);
  auto c = fs::chooseVideo(desc);
  if (!c) std::abort();
  auto cb = c->MakeCallback([](std::span<rivelka::rtp::Packet> packets, rivelka::ntp::Time) {
    for (const auto& p : packets) {
      if (p.Payload.size() > static_cast<size_t>(fs::kPayloadMaxSize)) std::abort();
    }
  });
  if (!cb) std::abort();

  std::vector<common::SharedBytes> au;
  int64_t pts = 0;
  const auto flush = [&] {
    velm::unit::Unit u;
    u.PTS = pts;
    rivelka::rtp::Packet p;
    p.SequenceNumber = static_cast<uint16_t>(pts);
    u.RTPPackets.push_back(p);
    u.Payload = velm::unit::PayloadH264(std::move(au));
    (void)(*cb)(u, {});
    au.clear();
    pts += 3000;
  };
  size_t i = 0;
  while (i < size) {
    const size_t len = data[i++];
    if (len == 0) {
      flush();
      continue;
    }
    const size_t n = len < size - i ? len : size - i;
    const common::ByteView nalu(data + i, n);
    (void)fs::h264SEIHasUserDataUnregisteredUUID(nalu, fs::kDroneSEIUUID);
    au.push_back(common::SharedBytes::Copy(nalu));
    i += n;
  }
  flush();
  return 0;
}
