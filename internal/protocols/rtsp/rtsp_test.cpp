/*
 * Checks credential parsing, log redaction and the conversion of packets into units. For the
 * conversion, a fake source stores the callbacks that ToStream registers and derives both times
 * from the packet's own timestamp. The fixture connects it to a stream with one H.264 format, and
 * a reader collects the units; a test calls Feed, then waits for the expected count before it
 * checks anything.
 */
#include "internal/protocols/rtsp/rtsp.hpp"

#include <gtest/gtest.h>

#include <map>

#include "common/test_util.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "rtsplib/format/h264.hpp"

namespace velm::protocols::rtsp {
namespace {

namespace fmt = rivelka::format;
using rivelka::base::Request;
using rivelka::rtp::Packet;
using stream::testing::B;
using stream::testing::LogCapture;

Request Req(rivelka::base::Header h, std::string body = "") {
  Request r{"ANNOUNCE", *rivelka::base::ParseURL("rtsp://127.0.0.1:8554/cam"), std::move(h), {}};
  r.Body.assign(body.begin(), body.end());
  return r;
}

TEST(Credentials, FromAuthorization) {
  struct Case {
    const char* what;
    rivelka::base::Header header;
    auth::Credentials want;
  };
  // The password "pa:ss" shows that only the first colon separates it from the user. Two values
  // give empty credentials even though they are equal, and Digest gives the user alone.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"basic", {{"Authorization", {"Basic dXNlcjpwYTpzcw=="}}}, {"user", "pa:ss", ""}},
      {"basic without colon", {{"Authorization", {"Basic dXNlcg=="}}}, {}},
      {"two values", {{"Authorization", {"Basic dXNlcjpwYXNz", "Basic dXNlcjpwYXNz"}}}, {}},
      {"digest",
       {{"Authorization",
         {R"(Digest username="u", realm="ipcam", nonce="n", uri="rtsp://h/p", response="5f3c")"}}},
       {"u", "", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Credentials(Req(c.header)), c.want) << c.what;
}

// Secrets never reach the debug log; the request handed on keeps them.
TEST(ForLog, RedactsCredentialsAndKeys) {
  // The rtpmap line comes after both key lines, so finding it later proves that copying resumes
  // once a line was redacted.
  const std::string sdp =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=x\r\nm=video 0 RTP/SAVP 96\r\na=key-mgmt:mikey AQAFgAAA\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0\r\na=rtpmap:96 H264/90000\r\n";
  Request req = Req({{"Authorization", {"Basic dXNlcjpwYXNz"}}, {"KeyMgmt", {"prot=mikey; data=\"AQAF\""}},
                     {"CSeq", {"2"}}},
                    sdp);
  const std::string got = RequestForLog(req);
  EXPECT_NE(got.find("Authorization: <redacted>\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("KeyMgmt: <redacted>\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("a=key-mgmt:<redacted>\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("a=crypto:<redacted>\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("a=rtpmap:96 H264/90000\r\n"), std::string::npos) << got;
  // "AQAF" occurs both in the KeyMgmt header and in the key-mgmt line, so this one search covers
  // header and body.
  for (const char* secret : {"dXNlcjpwYXNz", "AQAF", "c2VjcmV0"}) EXPECT_EQ(got.find(secret), std::string::npos);
  EXPECT_EQ(req.Header["Authorization"], rivelka::base::HeaderValue{"Basic dXNlcjpwYXNz"});
  EXPECT_EQ(std::string(req.Body.begin(), req.Body.end()), sdp);

  rivelka::base::Response res{200, "OK", {{"KeyMgmt", {"prot=mikey; data=\"AQAF\""}}}, {}};
  res.Body.assign(sdp.begin(), sdp.end());
  const std::string got_res = ResponseForLog(res);
  EXPECT_EQ(got_res.find("AQAF"), std::string::npos) << got_res;
  EXPECT_NE(got_res.find("a=rtpmap:96 H264/90000"), std::string::npos);
}

// A packet source whose times the test sets.
class FakeSource final : public PacketSource {
 public:
  void OnPacketRTP(const std::shared_ptr<rivelka::description::Media>&,
                   const std::shared_ptr<rivelka::format::Format>& f, OnPacketRTPFunc cb) override {
    // Keyed by payload type alone: a second format with the same type would replace the first
    // callback.
    cbs[f->PayloadType()] = std::move(cb);
  }
  std::optional<std::chrono::system_clock::time_point> PacketNTP(const std::shared_ptr<rivelka::description::Media>&,
                                                                 const Packet& pkt) override {
    // With the default of 0 every packet has an absolute time, as sequence numbers are unsigned.
    if (pkt.SequenceNumber < first_ntp_seq) return std::nullopt;
    // The RTP timestamp is read as whole seconds since the epoch, so 9000 gives 9000 s, which a
    // test can compare exactly.
    return std::chrono::system_clock::time_point(std::chrono::seconds(pkt.Timestamp));
  }
  std::optional<int64_t> PacketPTS(const std::shared_ptr<rivelka::description::Media>&, const Packet& pkt) override {
    if (pkt.SequenceNumber == no_pts_seq) return std::nullopt;
    return static_cast<int64_t>(pkt.Timestamp);
  }
  std::map<uint8_t, OnPacketRTPFunc> cbs;
  uint16_t first_ntp_seq = 0;
  // The default matches only sequence number 65535, which no test here feeds.
  uint16_t no_pts_seq = 0xFFFF;
};

// A stream of one H.264 media fed through ToStream, with one reader.
struct Fixture {
  explicit Fixture(bool use_absolute_timestamp) {
    auto f = std::make_shared<fmt::H264>();
    f->PayloadTyp = 96;
    f->PacketizationMode = 1;
    auto m = std::make_shared<rivelka::description::Media>();
    m->Type = "video";
    m->Formats.push_back(f);
    auto desc = std::make_shared<rivelka::description::Session>();
    desc->Medias.push_back(m);
    s.OrigDesc = desc;
    s.WriteQueueSize = 64;
    s.RTPMaxPayloadSize = 1460;
    // The inverse of the path's flag: with absolute times off ToStream leaves NTP at zero, and the
    // stream has to supply it.
    s.ReplaceNTP = !use_absolute_timestamp;
    s.Parent = &log;
    s.Runtime = &runtime;
    EXPECT_TRUE(s.Initialize());
    sub = std::make_shared<stream::SubStream>();
    sub->Stream = &s;
    // ToStream puts packets into its units and sets no payload, so the sub-stream has to work from
    // the packets.
    sub->UseRTPPackets = true;
    EXPECT_TRUE(sub->Initialize());
    reader.OnData(m, f, [this](const unit::Unit& u) {
      got.Add(u);
      return common::Status();
    });
    EXPECT_TRUE(s.AddReader(reader));
    conf::Path pc = conf::Path::WithDefaults();
    pc.UseAbsoluteTimestamp = use_absolute_timestamp;
    auto place = std::make_shared<SubStreamPlace>();
    // Filled before ToStream registers its callbacks, because packets that find the place empty
    // are dropped.
    place->Set(sub);
    ToStream(src, desc->Medias, pc, place, &log);
  }
  ~Fixture() {
    s.RemoveReader(reader);
    s.Close();
  }
  void Feed(uint16_t seq, uint32_t ts, bool marker, std::vector<uint8_t> nalu) {
    // Runs the callback on the test's own thread, so warnings from ToStream are logged by the time
    // Feed returns. `at` throws if no callback was registered for type 96.
    src.cbs.at(96)(stream::testing::Packet(96, seq, ts, marker, std::move(nalu)));
  }

  // Members are destroyed in reverse order, so `runtime` and `log` must stay ahead of the stream
  // that points to them.
  common::Runtime runtime{2};
  LogCapture log;
  stream::Stream s;
  std::shared_ptr<stream::SubStream> sub;
  stream::Reader reader;
  FakeSource src;
  common::testing::Collected<unit::Unit> got;
};

// A sender that never sets the marker bit: each access unit is completed
// by the first packet of the next one, and keeps its own time.
TEST(ToStream, H264WithoutMarkerBitsKeepsEachUnitsTime) {
  Fixture f(false);
  f.Feed(1, 3000, false, {0x65, 0x88, 1});
  f.Feed(2, 6000, false, {0x41, 0x9A, 2});
  f.Feed(3, 9000, false, {0x41, 0x9A, 3});
  // One unit per packet; the first one completes nothing yet.
  auto got = f.got.WaitFor(3);
  ASSERT_EQ(got.size(), 3U);
  std::vector<int64_t> pts;
  for (const auto& u : got) {
    if (!u.NilPayload()) pts.push_back(u.PTS);
  }
  // The packet at 6000 completes the access unit of 3000, and the one at 9000 completes that of
  // 6000. The unit of 9000 stays open, as nothing follows it.
  EXPECT_EQ(pts, (std::vector<int64_t>{3000, 6000}));
  // The unit without a payload still carries its packet.
  for (const auto& u : got) EXPECT_EQ(u.RTPPackets.size(), 1U);
}

TEST(ToStream, AbsoluteTimes) {
  {
    // Off: nothing is dropped for lack of an absolute time.
    Fixture f(false);
    // Neither packet fed below has an absolute time, yet both must pass, since the Replace state
    // never asks for one.
    f.src.first_ntp_seq = 100;
    f.Feed(1, 3000, true, {0x65, 0x88, 1});
    f.Feed(2, 6000, true, {0x41, 0x9A, 2});
    EXPECT_EQ(f.got.WaitFor(2).size(), 2U);
    EXPECT_EQ(f.log.Count("without absolute time"), 0U);
  }
  {
    // On: packets before the first absolute time are dropped with a
    // warning; packets without a presentation time silently.
    Fixture f(true);
    // Packets 1 and 2 come too early, 3 brings the first absolute time, 4 has no presentation time
    // and 5 passes, which leaves two units, at 9000 and 15000.
    f.src.first_ntp_seq = 3;
    f.src.no_pts_seq = 4;
    f.Feed(1, 3000, true, {0x65, 0x88, 1});
    f.Feed(2, 6000, true, {0x41, 0x9A, 2});
    f.Feed(3, 9000, true, {0x65, 0x88, 3});
    f.Feed(4, 12000, true, {0x41, 0x9A, 4});
    f.Feed(5, 15000, true, {0x41, 0x9A, 5});
    auto got = f.got.WaitFor(2);
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].PTS, 9000);
    EXPECT_EQ(got[0].NTP, std::chrono::system_clock::time_point(std::chrono::seconds(9000)));
    EXPECT_EQ(got[1].PTS, 15000);
    // One warning each for packets 1 and 2; packet 4 returns before its absolute time is looked
    // up.
    EXPECT_EQ(f.log.Count("WAR received RTP packet without absolute time, skipping it"), 2U);
  }
}

}  // namespace
}  // namespace velm::protocols::rtsp
