// Fuzz target: what a publisher sends once it records over TCP, fed to the
// engines of its connection and session: interleaved frames of its two
// medias' RTP and RTCP (and requests between them), in pieces whose size
// the first byte chooses, through the receive step of each media. A packet
// handed on must have come whole from one frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtsplib/server/engine_test_util.hpp"

namespace {

const std::string kSDP =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=Pub\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 0 8\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=1\r\n";

const std::string kRecord =
    "ANNOUNCE rtsp://127.0.0.1/pub RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\nContent-Length: " +
    std::to_string(kSDP.size()) + "\r\n\r\n" + kSDP +
    "SETUP rtsp://127.0.0.1/pub/trackID=0 RTSP/1.0\r\nCSeq: 2\r\n"
    "Transport: RTP/AVP/TCP;unicast;interleaved=0-1;mode=record\r\n\r\n"
    "SETUP rtsp://127.0.0.1/pub/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"
    "Transport: RTP/AVP/TCP;unicast;interleaved=2-3;mode=record\r\n\r\n"
    "RECORD rtsp://127.0.0.1/pub RTSP/1.0\r\nCSeq: 4\r\nSession: 00000000000000000000000000000001\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  rivelka::testing::EngineServer srv;
  auto& c = srv.Connect();
  auto opened = srv.Feed(c, kRecord);
  if (opened.Replies.size() != 4 || opened.Replies.back().Response.StatusCode != 200) std::abort();
  auto* ss = srv.SessionByID("00000000000000000000000000000001");
  if (ss == nullptr) std::abort();
  size_t largest = 0;
  for (auto& m : ss->Medias) {
    m->OnPackets([&largest](const rivelka::rtp::Packet& p) { largest = std::max(largest, p.MarshalSize()); });
  }

  (void)srv.Feed(c, text, piece);
  // An interleaved frame holds at most 65535 bytes.
  if (largest > 65535) std::abort();
  return 0;
}
