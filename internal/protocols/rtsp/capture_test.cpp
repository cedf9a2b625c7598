/*
 * Runs DialCaptured against real loopback sockets and then inspects the capture files it leaves.
 * The fixture moves the process into a fresh temporary folder, where ReadCapture finds a file by
 * its prefix and counts its blocks. Coroutines run on the fixture's runtime while the test thread
 * blocks on their futures, so a file is read after the traffic has ended. One test covers plain
 * and TLS connections, the other a refused dial and a UDP socket.
 */
#include "internal/protocols/rtsp/capture.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>

#include "common/runtime.hpp"
#include "internal/tls/conn.hpp"
#include "internal/tls/tls.hpp"

namespace velm::protocols::rtsp {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// The top byte is widened first, because shifting a value of 0x80 or more by 24 bits would not fit
// an int.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

// What the tests check in one capture: two block counts, and the raw bytes to search for clear
// text.
struct Capture {
  size_t frames = 0;   // Enhanced Packet Blocks
  size_t secrets = 0;  // Decryption Secrets Blocks
  std::string bytes;   // the whole file
};

// The one capture file in the working folder whose name begins with
// `prefix`.
Capture ReadCapture(const std::string& prefix) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::current_path())) {
    // The added underscore ends the prefix, so a longer name that merely begins the same way does
    // not match.
    if (e.path().filename().string().starts_with(prefix + "_")) files.push_back(e.path());
  }
  EXPECT_EQ(files.size(), 1u) << prefix;
  if (files.empty()) return {};
  std::ifstream in(files[0], std::ios::binary);
  Capture c;
  c.bytes.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto* d = reinterpret_cast<const uint8_t*>(c.bytes.data());
  // Each block starts with a 4-byte type and a 4-byte total length, and 12 bytes is the smallest
  // block. A 32-byte block at offset 0 puts the next one at 32.
  for (size_t off = 0; off + 12 <= c.bytes.size();) {
    const uint32_t len = Le32(d + off + 4);
    // Without this stop a length of 0 would leave `off` in place and loop forever.
    if (len < 12) break;
    if (Le32(d + off) == 6) ++c.frames;
    if (Le32(d + off) == 0x0A) ++c.secrets;
    off += len;
  }
  return c;
}

// Gives each test an empty working folder. The working folder belongs to the whole process, so
// these tests cannot share a process with others running at the same time.
class DialCapturedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/rtsp_capture_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // Leaves the folder before deleting it, so the process is not left in a removed directory.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  common::Runtime rt_{2};
  fs::path dir_, old_;
};

// The client's connection, plain or TLS, is captured beneath TLS: the
// invented handshake, the secrets of the session (TLS 1.3: four lines) and
// the frames, which over TLS never hold the clear text.
TEST_F(DialCapturedTest, PlainAndTLSConnections) {
  auto pair = tls::MakeSelfSigned(std::chrono::hours(1), std::vector<uint8_t>{1});
  auto cert = tls::Certificate::FromPEM(pair->Cert, pair->Key);
  ASSERT_TRUE(cert);
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "TLS" : "plain");
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path());
    asio::ssl::context server_ctx(asio::ssl::context::tls_server);
    ASSERT_EQ(SSL_CTX_use_certificate(server_ctx.native_handle(), (*cert)->Leaf()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(server_ctx.native_handle(), (*cert)->Key()), 1);
    // Port 0 lets the system choose a free port, which is read back below for the client.
    auto ln = netconn::ListenTCP(rt_.Context().get_executor(), "tcp4", "127.0.0.1:0");
    ASSERT_TRUE(ln);
    const auto addr = *(*ln)->Addr();
    const std::string address = "127.0.0.1:" + std::to_string(addr.port());
    // Answers "pong" to "ping".
    auto server = asio::co_spawn(
        rt_.MakeStrand(),
        [&]() -> common::Task<void> {
          auto c = co_await (*ln)->Accept();
          // EXPECT with co_return, because the ASSERT macros use a plain return, which a coroutine
          // does not allow.
          EXPECT_TRUE(c);
          if (!c) co_return;
          std::unique_ptr<netconn::Conn> s = std::move(*c);
          if (secure) {
            auto t = std::make_unique<tls::Conn>(std::move(s), server_ctx, tls::Conn::Server);
            auto [ec] = co_await t->async_handshake(asio::as_tuple(asio::use_awaitable));
            EXPECT_FALSE(ec) << ec.message();
            // From here the exchange is the same for both rounds: `s` is either the TCP connection
            // or the TLS one that owns it.
            s = std::move(t);
          }
          char buf[4];
          co_await asio::async_read(*s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          co_await asio::async_write(*s, asio::buffer(std::string_view("pong")), asio::as_tuple(asio::use_awaitable));
          s->Close();
        },
        asio::use_future);

    rivelka::Client client;
    client.Scheme = secure ? "rtsps" : "rtsp";
    client.Host = address;
    // Any certificate (the source pins its fingerprint in its own settings).
    auto any = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // The server's certificate is self-signed, so checking it against the system's authorities
    // would fail the handshake.
    any->set_verify_mode(asio::ssl::verify_none);
    client.TLSConfig = any;
    DialCaptured(client, rt_.Context().get_executor(), client.Scheme + "_source_conn",
                 client.Scheme + "_source_packet_conn");
    auto& dial = secure ? client.DialTLSContext : client.DialContext;
    auto exchange = [&]() -> common::Task<std::string> {
      auto c = co_await dial("tcp", address);
      EXPECT_TRUE(c) << (c ? "" : c.error().Message());
      if (!c) co_return "";
      EXPECT_EQ((*c)->RemoteAddr(), addr);
      const common::ByteView ping[] = {common::AsBytes("ping")};
      EXPECT_TRUE(co_await (*c)->Write(ping));
      std::string got;
      uint8_t buf[16];
      // A read may bring fewer than the 4 bytes of "pong", so pieces are gathered; an error ends
      // the loop and the comparison below fails.
      while (got.size() < 4) {
        auto n = co_await (*c)->ReadSome(buf);
        if (!n) break;
        got.append(buf, buf + *n);
      }
      (*c)->Close();
      co_return got;
    };
    EXPECT_EQ(asio::co_spawn(rt_.MakeStrand(), exchange(), asio::use_future).get(), "pong");
    // Waits for the server coroutine, which refers to locals of this loop round.
    server.get();
    (*ln)->Close();

    const auto cap = ReadCapture(client.Scheme + "_source_conn");
    if (secure) {
      EXPECT_GE(cap.secrets, 4u);
      EXPECT_EQ(cap.bytes.find("pong"), std::string::npos);
      // A lower bound, as the number of TLS records and reads can vary.
      EXPECT_GE(cap.frames, 3u + 4u);  // handshake, then both ways' records
    } else {
      EXPECT_EQ(cap.secrets, 0u);
      // Exact for plain TCP: three handshake frames, one for "ping" and one for "pong".
      EXPECT_EQ(cap.frames, 3u + 2u);
      EXPECT_NE(cap.bytes.find("ping"), std::string::npos);
      EXPECT_NE(cap.bytes.find("pong"), std::string::npos);
    }
  }
}

// A refused dial reads as the client's own dialler says, and leaves no
// capture behind; UDP sockets of the client are captured.
TEST_F(DialCapturedTest, RefusedDialAndSockets) {
  auto ln = netconn::ListenTCP(rt_.Context().get_executor(), "tcp4", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  // The port was just free and its listener is closed next, so connecting to it is refused.
  const std::string address = "127.0.0.1:" + std::to_string((*ln)->Addr()->port());
  (*ln)->Close();
  rivelka::Client client;
  client.Scheme = "rtsp";
  client.Host = address;
  DialCaptured(client, rt_.Context().get_executor(), "rtsp_source_conn", "rtsp_source_packet_conn");
  auto r = asio::co_spawn(rt_.MakeStrand(), client.DialContext("tcp", address), asio::use_future).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial tcp " + address + ": Connection refused");
  EXPECT_TRUE(fs::is_empty(dir_));

  auto sock = client.ListenPacket("udp", "127.0.0.1:0");
  ASSERT_TRUE(sock);
  // The socket sends to itself but nothing reads the datagram back, so one frame is expected
  // below.
  ASSERT_TRUE((*sock)->WriteTo(common::AsBytes("rtcp"), (*sock)->LocalAddr()));
  ASSERT_TRUE((*sock)->Close());
  const auto cap = ReadCapture("rtsp_source_packet_conn");
  EXPECT_EQ(cap.frames, 1u);
  EXPECT_NE(cap.bytes.find("rtcp"), std::string::npos);
}

}  // namespace
}  // namespace velm::protocols::rtsp
