#include "internal/servers/rtsp/server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/servers/rtsp/server_conf.hpp"
#include "internal/stream/test_support.hpp"
#include "medialib/formats/mpegts/codecs/codecs.hpp"
#include "medialib/formats/mpegts/writer.hpp"
#include "rtsplib/client.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/mpegts.hpp"

namespace velm::servers::rtsp {
namespace {

template <typename T>
T Sync(common::Runtime& rt, common::Task<T> task) {
  return common::asio::co_spawn(rt.Context(), std::move(task), common::asio::use_future).get();
}

// Plain RTSP over TCP on a free loopback port.
void ServeTCPOnLoopback(Server& s, defs::ServerPathManager* pm, logger::Writer* log, common::Runtime* rt) {
  s.Address = "127.0.0.1:0";
  s.Transports = {rivelka::ProtocolTCP};
  s.PathManager = pm;
  s.Parent = log;
  s.Runtime = rt;
}

TEST(ServerConf, WhichServers) {
  struct Case {
    bool rtsp;
    const char* encryption;
    bool plain;
    bool secure;
  };
  const std::vector<Case> cases = {
      {true, "no", true, false},   {true, "optional", true, true}, {true, "strict", false, true},
      {false, "optional", false, false},
  };
  for (const auto& c : cases) {
    conf::Conf conf = conf::Conf::WithDefaults();
    conf.RTSP = c.rtsp;
    conf.RTSPEncryption = conf::Encryption(c.encryption);
    EXPECT_EQ(WantRTSP(conf), c.plain) << c.encryption;
    EXPECT_EQ(WantRTSPS(conf), c.secure) << c.encryption;
  }
}

// The two servers differ in their addresses, ports, certificate and TLS;
// both give the plain address to the connect hooks.
TEST(ServerConf, PlainAndSecure) {
  conf::Conf c = conf::Conf::WithDefaults();
  c.RTSPAuthMethods = conf::RTSPAuthMethods{conf::RTSPAuthMethod::Basic, conf::RTSPAuthMethod::Digest};
  c.RTSPTransports = conf::RTSPTransports{conf::RTSPProtocolTCP};
  c.RTSPUDPReadBufferSize = 4096;
  c.UDPReadBufferSize = 1024;
  Server plain;
  ApplyConf(plain, c, false);
  Server secure;
  ApplyConf(secure, c, true);
  EXPECT_EQ(plain.Address, ":8554");
  EXPECT_EQ(secure.Address, ":8322");
  EXPECT_EQ(std::make_pair(plain.RTPAddress, plain.RTCPAddress), std::make_pair(std::string(":8000"), std::string(":8001")));
  EXPECT_EQ(std::make_pair(secure.RTPAddress, secure.RTCPAddress),
            std::make_pair(std::string(":8004"), std::string(":8005")));
  EXPECT_EQ(std::make_pair(plain.MulticastRTPPort, plain.MulticastRTCPPort), std::make_pair(8002, 8003));
  EXPECT_EQ(std::make_pair(secure.MulticastRTPPort, secure.MulticastRTCPPort), std::make_pair(8006, 8007));
  EXPECT_FALSE(plain.Encryption);
  EXPECT_TRUE(secure.Encryption);
  EXPECT_EQ(plain.ServerCert, "");
  EXPECT_EQ(secure.ServerCert, "server.crt");
  EXPECT_EQ(secure.ServerKey, "server.key");
  EXPECT_EQ(secure.RTSPAddress, ":8554");
  EXPECT_EQ(plain.AuthMethods,
            (std::vector<rivelka::auth::VerifyMethod>{rivelka::auth::VerifyMethodBasic,
                                                      rivelka::auth::VerifyMethodDigestMD5}));
  EXPECT_EQ(plain.Transports, (std::set<rivelka::Protocol>{rivelka::ProtocolTCP}));
  // The deprecated RTSP-only buffer size wins.
  EXPECT_EQ(plain.UDPReadBufferSize, 4096);
}

TEST(Server, TransportLabels) {
  EXPECT_EQ(TransportLabel(rivelka::ProtocolUDP), "UDP");
  EXPECT_EQ(TransportLabel(rivelka::ProtocolUDPMulticast), "UDP-multicast");
  EXPECT_EQ(TransportLabel(rivelka::ProtocolTCP), "TCP");
  EXPECT_EQ(TransportLabel(static_cast<rivelka::Protocol>(7)), "unknown");
}

// A server on a free loopback port with a path manager; the API answers
// while it runs and says "terminated" once it is closed.
TEST(Server, LifecycleAndAPI) {
  common::Runtime rt(2);
  stream::testing::LogCapture log;
  core::PathManager pm;
  pm.Parent = &log;
  pm.Runtime = &rt;
  pm.Initialize();

  Server s;
  ServeTCPOnLoopback(s, &pm, &log, &rt);
  ASSERT_TRUE(s.Initialize());
  EXPECT_NE(log.WaitFor("[RTSP] started with listeners on 127.0.0.1:0 (TCP/RTSP)"), "");

  auto sessions = Sync(rt, s.APISessionsList());
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->Items.empty());
  EXPECT_EQ(sessions->ItemCount, 0);
  auto conns = Sync(rt, s.APIConnsList());
  ASSERT_TRUE(conns);
  EXPECT_TRUE(conns->Items.empty());
  const auto unknown = common::UUID::New();
  EXPECT_EQ(common::testing::ErrorOf(Sync(rt, s.APISessionsGet(unknown))), "session not found");
  EXPECT_EQ(common::testing::ErrorOf(Sync(rt, s.APIConnsGet(unknown))), "connection not found");
  EXPECT_EQ(common::testing::ErrorOf(Sync(rt, s.APISessionsKick(unknown))), "session not found");

  s.Close();
  EXPECT_EQ(log.Count("INF [RTSP] closing"), 1U);
  EXPECT_EQ(log.Count("DEB [RTSP] closed"), 1U);
  EXPECT_EQ(common::testing::ErrorOf(Sync(rt, s.APISessionsList())), "terminated");
  // No new server stream for a closed server.
  EXPECT_FALSE(s.NewPacketConsumer(std::make_shared<rivelka::description::Session>()));
  pm.Close();
}

TEST(Server, RTSPSWithoutCertificateFails) {
  common::Runtime rt(1);
  stream::testing::LogCapture log;
  core::PathManager pm;
  pm.Parent = &log;
  pm.Runtime = &rt;
  pm.Initialize();
  Server s;
  s.Address = "127.0.0.1:0";
  s.Encryption = true;
  s.ServerCert = "/nonexistent/server.crt";
  s.ServerKey = "/nonexistent/server.key";
  s.PathManager = &pm;
  s.Parent = &log;
  s.Runtime = &rt;
  EXPECT_FALSE(s.Initialize());
  EXPECT_EQ(log.Count("started with listeners"), 0U);
  pm.Close();
}

// ---- MPEG-TS demux mode ----

// A path that counts the removals of its publisher.
class CountingPath final : public defs::Path {
 public:
  explicit CountingPath(std::shared_ptr<const conf::Path> c) : conf_(std::move(c)) {}
  [[nodiscard]] defs::Environment ExternalCmdEnv() const override { return {}; }
  [[nodiscard]] std::string Name() const override { return "ts"; }
  common::Task<void> RemovePublisher(defs::PathRemovePublisherReq) override {
    ++removed;
    co_return;
  }
  common::Task<void> RemoveReader(defs::PathRemoveReaderReq) override { co_return; }
  [[nodiscard]] std::shared_ptr<const conf::Path> SafeConf() const override { return conf_; }

  std::atomic<int> removed{0};

 private:
  std::shared_ptr<const conf::Path> conf_;
};

// A path manager whose paths demultiplex MPEG-TS, and whose AddPublisher
// waits until the test lets it answer.
class GatedPathManager final : public defs::ServerPathManager {
 public:
  GatedPathManager() {
    auto c = std::make_shared<conf::Path>(conf::Path::WithDefaults());
    c->RTSPDemuxMpegts = true;
    conf = c;
    path = std::make_shared<CountingPath>(conf);
  }
  common::Task<common::Result<defs::PathFindPathConfRes>> FindPathConf(defs::PathFindPathConfReq) override {
    co_return defs::PathFindPathConfRes{.Conf = conf, .User = ""};
  }
  common::Task<common::Result<defs::PathDescribeRes>> Describe(defs::PathDescribeReq) override {
    co_return common::Fail("no stream");
  }
  common::Task<common::Result<defs::PathAddPublisherRes>> AddPublisher(defs::PathAddPublisherReq req) override {
    {
      std::lock_guard lock(mutex);
      for (const auto& m : req.Desc->Medias) labels.emplace_back(m->Formats[0]->Codec());
      flags = {req.UseRTPPackets, req.ReplaceNTP};
    }
    entered.Set();
    co_await release.Wait();
    ++added;
    co_return defs::PathAddPublisherRes{.Path = path, .User = "", .SubStream = nullptr};
  }
  common::Task<common::Result<defs::PathAddReaderRes>> AddReader(defs::PathAddReaderReq) override {
    co_return common::Fail("no stream");
  }
  common::Task<std::vector<std::shared_ptr<defs::Path>>> SetHLSServer(defs::PathReadyListener*) override {
    co_return std::vector<std::shared_ptr<defs::Path>>{};
  }

  std::shared_ptr<const conf::Path> conf;
  std::shared_ptr<CountingPath> path;
  common::Signal entered, release;
  std::atomic<int> added{0};
  std::mutex mutex;
  std::vector<std::string> labels;  // guarded by mutex
  std::pair<bool, bool> flags;      // UseRTPPackets, ReplaceNTP; guarded by mutex
};

// A transport stream of one track of this codec with one unit.
common::Bytes OneTrackTS(std::shared_ptr<pelkora::mpegts::codecs::Codec> codec) {
  auto track = std::make_shared<pelkora::mpegts::Track>();
  track->Codec = std::move(codec);
  common::BytesWriter sink;
  pelkora::mpegts::Writer w;
  w.W = &sink;
  w.Tracks = {track};
  EXPECT_TRUE(w.Initialize());
  if (dynamic_cast<pelkora::mpegts::codecs::KLV*>(track->Codec.get()) != nullptr) {
    const common::Bytes unit = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01, 0x0E, 0x01,
                                0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03};
    EXPECT_TRUE(w.WriteKLV(*track, 0, unit));
  } else {
    EXPECT_TRUE(w.WriteDVBSubtitle(*track, 0, common::Bytes{0x20, 0x00, 0xFF}));
  }
  return sink.Buffer;
}

// A server on one pool thread (a packet callback that waited for the
// demuxer while the demuxer waits for the path manager would hang it) and
// a client that publishes one MPEG-TS track over TCP.
class DemuxPublish {
 public:
  DemuxPublish() {
    ServeTCPOnLoopback(s, &pm, &log, &rt);
    EXPECT_TRUE(s.Initialize());
    auto media = std::make_shared<rivelka::description::Media>();
    media->Type = "video";
    media->Formats.push_back(std::make_shared<rivelka::format::MPEGTS>());
    desc->Medias = {media};
    c.Runtime = &rt;
    c.Protocol = rivelka::ProtocolTCP;
  }
  ~DemuxPublish() {
    pm.release.Set();
    c.Close();
    s.Close();
  }

  void Publish(const common::Bytes& ts) {
    ASSERT_TRUE(Sync(rt, c.StartRecording("rtsp://" + s.ListenAddr() + "/ts", desc)));
    uint16_t seq = 0;
    for (size_t off = 0; off < ts.size(); off += 7 * 188) {
      rivelka::rtp::Packet p;
      p.PayloadType = 33;
      p.SequenceNumber = seq++;
      p.Payload =
          common::SharedBytes::Copy(common::ByteView(ts).subspan(off, std::min<size_t>(7 * 188, ts.size() - off)));
      ASSERT_TRUE(c.WritePacketRTP(desc->Medias[0], p));
    }
  }

  common::Runtime rt{1};
  stream::testing::LogCapture log;
  GatedPathManager pm;
  Server s;
  std::shared_ptr<rivelka::description::Session> desc = std::make_shared<rivelka::description::Session>();
  rivelka::Client c;
};

// The publisher is added once the tracks are known, with units instead of
// RTP packets; PAUSE is refused; a session closed while the path manager
// has not answered yet still removes the publisher that the answer adds.
TEST(Server, DemuxCloseWhileAddingPublisher) {
  DemuxPublish x;
  x.Publish(OneTrackTS(std::make_shared<pelkora::mpegts::codecs::KLV>()));
  x.pm.entered.WaitBlocking();
  {
    std::lock_guard lock(x.pm.mutex);
    EXPECT_EQ(x.pm.labels, std::vector<std::string>{"KLV"});
    EXPECT_EQ(x.pm.flags, std::make_pair(false, true));
  }
  EXPECT_EQ(x.log.Count("MPEG-TS demux mode enabled, starting demuxer..."), 1U);
  auto list = Sync(x.rt, x.s.APISessionsList());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Items.size(), 1U);
  EXPECT_EQ(list->Items[0].State, "publish");
  auto kick = common::asio::co_spawn(x.rt.Context(), x.s.APISessionsKick(list->Items[0].ID), common::asio::use_future);
  // The close waits for the demuxer, which waits for the path manager.
  EXPECT_NE(kick.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  x.pm.release.Set();
  EXPECT_TRUE(kick.get());
  EXPECT_EQ(x.pm.added, 1);
  EXPECT_EQ(x.pm.path->removed, 1);
  EXPECT_EQ(x.log.Count("destroyed: terminated"), 1U);
  EXPECT_EQ(x.log.Count("demux error"), 0U);
}

// A transport stream without a track that a path can carry ends the
// session.
TEST(Server, DemuxErrorEndsTheSession) {
  auto sub = std::make_shared<pelkora::mpegts::codecs::DVBSubtitle>();
  sub->Items = {{"eng", 0x10, 1, 2}};
  DemuxPublish x;
  x.Publish(OneTrackTS(sub));
  EXPECT_NE(x.log.WaitFor("ERR [RTSP] [session "), "");
  EXPECT_NE(
      x.log.WaitFor("] demux error: failed to map MPEG-TS to stream: the stream doesn't contain any supported codec"),
      "");
  EXPECT_NE(x.log.WaitFor("] destroyed: "), "");
  EXPECT_FALSE(x.c.Wait());
  EXPECT_EQ(x.pm.added, 0);
  EXPECT_EQ(x.pm.path->removed, 0);
}

// ---- Kicks ----

// A path manager whose one path takes every publisher at once.
class PublishingPathManager final : public defs::ServerPathManager {
 public:
  common::Task<common::Result<defs::PathFindPathConfRes>> FindPathConf(defs::PathFindPathConfReq) override {
    co_return defs::PathFindPathConfRes{.Conf = path->SafeConf(), .User = ""};
  }
  common::Task<common::Result<defs::PathDescribeRes>> Describe(defs::PathDescribeReq) override {
    co_return common::Fail("no stream");
  }
  common::Task<common::Result<defs::PathAddPublisherRes>> AddPublisher(defs::PathAddPublisherReq) override {
    co_return defs::PathAddPublisherRes{.Path = path, .User = "", .SubStream = nullptr};
  }
  common::Task<common::Result<defs::PathAddReaderRes>> AddReader(defs::PathAddReaderReq) override {
    co_return common::Fail("no stream");
  }
  common::Task<std::vector<std::shared_ptr<defs::Path>>> SetHLSServer(defs::PathReadyListener*) override {
    co_return std::vector<std::shared_ptr<defs::Path>>{};
  }

  std::shared_ptr<CountingPath> path =
      std::make_shared<CountingPath>(std::make_shared<conf::Path>(conf::Path::WithDefaults()));
};

// A kick while the publisher leaves: the session ends on its own on another
// thread and may be freed as soon as the kick has taken its record, which
// the kick then closes (the record's close once read the freed session).
// Each session is destroyed once and removed from its path once.
TEST(Server, KickWhileThePublisherLeaves) {
  common::Runtime rt(4);
  stream::testing::LogCapture log;
  PublishingPathManager pm;
  Server s;
  ServeTCPOnLoopback(s, &pm, &log, &rt);
  ASSERT_TRUE(s.Initialize());
  auto media = std::make_shared<rivelka::description::Media>();
  media->Type = "video";
  auto h264 = std::make_shared<rivelka::format::H264>();
  h264->PayloadTyp = 96;
  h264->PacketizationMode = 1;
  media->Formats.push_back(h264);
  auto desc = std::make_shared<rivelka::description::Session>();
  desc->Medias = {media};

  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    rivelka::Client c;
    c.Runtime = &rt;
    c.Protocol = rivelka::ProtocolTCP;
    ASSERT_TRUE(Sync(rt, c.StartRecording("rtsp://" + s.ListenAddr() + "/cam", desc)));
    auto list = Sync(rt, s.APISessionsList());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->Items.size(), 1U);
    auto kick = common::asio::co_spawn(rt.Context(), s.APISessionsKick(list->Items[0].ID), common::asio::use_future);
    c.Close();
    // Either ends it: the kick finds the session, or it has gone already.
    (void)kick.get();
    EXPECT_TRUE(common::testing::Eventually([&] { return log.Count("destroyed: ") >= static_cast<size_t>(i + 1); }));
  }
  EXPECT_EQ(log.Count("destroyed: "), static_cast<size_t>(kRounds));
  EXPECT_EQ(pm.path->removed, kRounds);
  auto list = Sync(rt, s.APISessionsList());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->Items.empty());
  s.Close();
}

}  // namespace
}  // namespace velm::servers::rtsp
