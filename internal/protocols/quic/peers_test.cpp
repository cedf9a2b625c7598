// Our endpoint against ngtcp2's example client and server (gtlsclient,
// gtlsserver), independent QUIC peers over loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/blocking.hpp"
#include "internal/protocols/quic/endpoint.hpp"
#include "internal/protocols/quic/test_peers.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/shell.hpp"

namespace velm::protocols::quic {
namespace {

class PeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = testing::TestCertificate();
    dir_ = std::filesystem::temp_directory_path() / ("quic_peers_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Endpoint> Listen(std::vector<std::string> alpn) {
    EndpointConfig c;
    c.Runtime = &runtime_;
    c.Address = "127.0.0.1:0";
    if (!alpn.empty()) {
      c.GetCertificate = [cert = cert_] { return cert; };
      c.ALPN = std::move(alpn);
    }
    auto ep = Endpoint::Listen(c);
    EXPECT_TRUE(ep) << ep.error().Message();
    return ep ? std::move(*ep) : nullptr;
  }

  static std::string Port(const Endpoint& ep) {
    const std::string a = ep.LocalAddr().String();
    return a.substr(a.rfind(':') + 1);
  }

  common::Runtime runtime_{2};
  std::shared_ptr<const tls::Certificate> cert_;
  std::filesystem::path dir_;
};

// gtlsclient completes a handshake with ALPN h3 and sees the close code and
// reason we send; a client offering a protocol we do not take is refused in
// the handshake while that connection goes on.
TEST_F(PeersTest, GtlsClient) {
  auto server = Listen({"h3"});
  ASSERT_TRUE(server);
  const std::string port = Port(*server);
  std::string out;
  std::thread client([&] {
    out = testsupport::CommandOutput("timeout 30 gtlsclient --no-quic-dump --no-http-dump 127.0.0.1 " + port +
                                     " https://127.0.0.1:" + port + "/ 2>&1");
  });
  auto conn = common::RunBlocking(runtime_, server->Accept());
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->ALPN(), "h3");

  // Meanwhile our own client offering only "moqt-19" is refused.
  auto dialer = Listen({});
  auto refused = common::RunBlocking(
      runtime_,
      dialer->Dial("127.0.0.1:" + port,
                   {.ServerName = "", .ALPN = {"moqt-19"}, .Pin = tls::MakeConfig(cert_->LeafFingerprint())}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "crypto error 0x178 (remote): tls: No supported application protocol could be negotiated");

  // gtlsclient's control stream arrives on the first connection, which is
  // then closed with our code.
  auto control = common::RunBlocking(runtime_, (*conn)->AcceptUniStream());
  ASSERT_TRUE(control);
  (*conn)->CloseWithError(0x107, "bye");
  client.join();
  EXPECT_NE(out.find("Negotiated ALPN is h3"), std::string::npos) << out;
  EXPECT_NE(out.find("CONNECTION_CLOSE(0x1d) error_code="), std::string::npos) << out;
  EXPECT_NE(out.find("(0x107)"), std::string::npos) << out;
  dialer->Close();
  server->Close();
}

// Our client against gtlsserver: the right pin gives ALPN h3, a wrong one
// fails with the pinning text, none refuses the self-signed certificate.
TEST_F(PeersTest, GtlsServer) {
  auto pem = tls::MakeSelfSigned(std::chrono::hours(24), std::array<uint8_t, 1>{7});
  ASSERT_TRUE(pem);
  std::ofstream(dir_ / "key.pem") << pem->Key;
  std::ofstream(dir_ / "cert.pem") << pem->Cert;
  auto cert = tls::Certificate::FromPEM(pem->Cert, pem->Key);
  ASSERT_TRUE(cert);
  const std::string fp = (*cert)->LeafFingerprint();
  const std::string port = std::to_string(testsupport::FreePort(SOCK_DGRAM));
  testing::Child server(
      {"gtlsserver", "-q", "127.0.0.1", port, (dir_ / "key.pem").string(), (dir_ / "cert.pem").string()});
  ASSERT_TRUE(server.Started());

  auto dialer = Listen({});
  ASSERT_TRUE(dialer);
  const std::string addr = "127.0.0.1:" + port;
  // The Initial is sent again until the server is up.
  auto ok =
      common::RunBlocking(runtime_, dialer->Dial(addr, {.ServerName = "", .ALPN = {"h3"}, .Pin = tls::MakeConfig(fp)}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->ALPN(), "h3");
  (*ok)->CloseWithError(0x100, "");

  auto wrong = common::RunBlocking(
      runtime_, dialer->Dial(addr, {.ServerName = "", .ALPN = {"h3"}, .Pin = tls::MakeConfig(std::string(64, 'b'))}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "source fingerprint does not match: expected " + std::string(64, 'b') + ", got " + fp);

  auto none = common::RunBlocking(runtime_,
                                  dialer->Dial(addr, {.ServerName = "localhost", .ALPN = {"h3"}, .Pin = std::nullopt}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message().substr(0, 33), "tls: failed to verify certificate");
  // Dialed by its address, the server's certificate must name that address.
  auto by_address =
      common::RunBlocking(runtime_, dialer->Dial(addr, {.ServerName = "", .ALPN = {"h3"}, .Pin = std::nullopt}));
  ASSERT_FALSE(by_address);
  EXPECT_NE(by_address.error().Message().find("The name in the certificate does not match the expected"),
            std::string::npos)
      << by_address.error().Message();
  dialer->Close();
}

}  // namespace
}  // namespace velm::protocols::quic
