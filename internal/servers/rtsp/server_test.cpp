#include "internal/servers/rtsp/server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/servers/rtsp/server_conf.hpp"
#include "internal/stream/test_support.hpp"

namespace velm::servers::rtsp {
namespace {

template <typename T>
T Sync(common::Runtime& rt, common::Task<T> task) {
  return common::asio::co_spawn(rt.Context(), std::move(task), common::asio::use_future).get();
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
  s.Address = "127.0.0.1:0";
  s.Transports = {rivelka::ProtocolTCP};
  s.PathManager = &pm;
  s.Parent = &log;
  s.Runtime = &rt;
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
  EXPECT_FALSE(s.NewServerStream(std::make_shared<rivelka::description::Session>()));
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

}  // namespace
}  // namespace velm::servers::rtsp
