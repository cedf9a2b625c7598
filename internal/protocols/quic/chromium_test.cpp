// Headless Chromium as the peer: WebTransport with the certificate's hash
// reaches our endpoint over QUIC.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/blocking.hpp"
#include "internal/protocols/quic/endpoint.hpp"
#include "internal/protocols/quic/test_peers.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/source_dir.hpp"

namespace velm::protocols::quic {
namespace {

// `new WebTransport(url, {serverCertificateHashes})` to a 14-day ECDSA
// P-256 certificate: the handshake gives ALPN h3, and the browser's first
// act of HTTP/3, its control stream (type 0x00), arrives. The session
// itself is not answered (no HTTP/3 here): the connection is closed with
// H3_NO_ERROR, and the browser reports it never became ready.
TEST(Chromium, WebTransportHandshake) {
  common::Runtime runtime(2);
  auto cert = testing::TestCertificate();
  EndpointConfig c;
  c.Runtime = &runtime;
  c.Address = "127.0.0.1:0";
  c.GetCertificate = [cert] { return cert; };
  c.ALPN = {"h3"};
  auto ep = Endpoint::Listen(c);
  ASSERT_TRUE(ep) << ep.error().Message();
  const std::string addr = (*ep)->LocalAddr().String();
  const std::string script = testsupport::SourcePath("tests/e2e/browser/webtransport.js");
  std::string out;
  std::atomic<bool> accepted{false};
  std::thread browser([&] {
    out = testsupport::CommandOutput("timeout 120 node " + script + " https://" + addr + "/ " +
                                     cert->LeafFingerprint() + " 60 2>&1");
    // A browser that ended without connecting: Accept gives up.
    if (!accepted.load()) (*ep)->Close();
  });

  auto conn = common::RunBlocking(runtime, (*ep)->Accept());
  accepted.store(true);
  if (!conn) {
    browser.join();
    FAIL() << conn.error().Message() << "; browser: " << out;
  }
  EXPECT_EQ((*conn)->ALPN(), "h3");
  // The control stream among the browser's first unidirectional streams
  // (its QPACK streams, 0x02 and 0x03, may come first).
  bool control = false;
  for (int i = 0; i < 3 && !control; ++i) {
    auto s = common::RunBlocking(runtime, (*conn)->AcceptUniStream());
    if (!s) {
      ADD_FAILURE() << s.error().Message();
      break;
    }
    std::array<uint8_t, 1> type{};
    if (!common::RunBlocking(runtime, (*s)->ReadFull(type))) break;
    control = type[0] == 0x00;
  }
  EXPECT_TRUE(control);
  (*conn)->CloseWithError(0x100, "");  // H3_NO_ERROR
  browser.join();
  EXPECT_NE(out.find("\"ready\":false"), std::string::npos) << out;
  (*ep)->Close();
}

}  // namespace
}  // namespace velm::protocols::quic
