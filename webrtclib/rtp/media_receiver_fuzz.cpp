// Fuzz target: the receiving half of a peer connection's media, fed
// plain RTP and RTCP datagrams (records of a 2-byte big-endian length and
// the datagram) for a simulcast video section and an audio section, the
// clock moving 5 ms per datagram. Whatever arrives, the remote tracks stay
// within their bounds, and every feedback the receiver writes can be
// written to the wire.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "rtsplib/rtcp/packet.hpp"
#include "webrtclib/dtls/demux.hpp"
#include "webrtclib/rtp/media_receiver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using webrtclib::rtp::ReceiveSection;
  webrtclib::rtp::ReceiverLimits limits;
  limits.QueueSize = 64;
  limits.MaxTracks = 4;
  webrtclib::rtp::MediaReceiver rx(
      {ReceiveSection{.Mid = "0", .Rids = {"h", "m", "l"}, .PayloadTypes = {96}, .Rtx = {{97, 96}}, .Nack = true},
       ReceiveSection{.Mid = "1", .SSRCs = {0x77}, .PayloadTypes = {111}}},
      {.Mid = 1, .Rid = 2, .RepairedRid = 3, .TransportCC = 4}, 0x5555, limits);
  common::SteadyTime now{std::chrono::seconds(1000)};
  common::ByteView in(data, size);
  while (in.size() >= 2) {
    const size_t len = static_cast<size_t>(in[0]) << 8 | in[1];
    in = in.subspan(2);
    if (len > in.size()) break;
    const auto datagram = in.first(len);
    in = in.subspan(len);
    now += std::chrono::milliseconds(5);
    if (webrtclib::dtls::Classify(datagram) == webrtclib::dtls::PacketKind::RTCP) {
      rx.ReceivePlainRTCP(datagram, now);
    } else {
      rx.ReceivePlainRTP(datagram, now);
    }
    if (auto due = rx.NextFeedback(); due && *due <= now) {
      for (const auto& p : rx.Feedback(now)) {
        if (!rivelka::rtcp::Marshal(p)) std::abort();
      }
    }
  }
  if (rx.Tracks().size() > limits.MaxTracks) std::abort();
  for (const auto& t : rx.Tracks()) {
    size_t n = 0;
    rivelka::rtp::Packet p;
    while (t->TryReadRTP(p)) ++n;
    if (n > limits.QueueSize) std::abort();
  }
  return 0;
}
