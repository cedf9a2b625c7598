#include "rtsplib/client_tunnel_driver.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <regex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "common/encoding.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "common/test_util.hpp"
#include "rtsplib/client_driver.hpp"
#include "rtsplib/tunnel_http.hpp"
#include "rtsplib/tunnel_ws.hpp"

namespace rivelka {
namespace {

namespace asio = common::asio;
using asio::ip::tcp;

common::ByteView CTV(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The server's side of the tests: blocking sockets on the test thread.
class Peer {
 public:
  Peer() : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  [[nodiscard]] std::string Addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  tcp::socket Accept() { return acceptor_.accept(); }

  // The header block of a request (up to its empty line).
  static std::string ReadHeader(tcp::socket& s) {
    std::string out;
    char c = 0;
    while (out.size() < 4 || out.compare(out.size() - 4, 4, "\r\n\r\n") != 0) {
      asio::read(s, asio::buffer(&c, 1));
      out.push_back(c);
    }
    return out;
  }
  static std::string ReadN(tcp::socket& s, size_t n) {
    std::string out(n, '\0');
    asio::read(s, asio::buffer(out.data(), n));
    return out;
  }
  static void Send(tcp::socket& s, std::string_view text) { asio::write(s, asio::buffer(text.data(), text.size())); }
  // Everything up to the end of the stream.
  static std::string ReadToEnd(tcp::socket& s) {
    std::string out;
    char b[256];
    boost::system::error_code ec;
    while (!ec) {
      const size_t n = s.read_some(asio::buffer(b), ec);
      out.append(b, n);
    }
    return out;
  }

 private:
  asio::io_context context_;
  tcp::acceptor acceptor_;
};

// The client's side: a runtime strand where the tunnel is set up and used.
class ClientSide {
 public:
  ClientSide() : strand_(runtime_.MakeStrand()) {}
  ~ClientSide() {
    if (tunnel_) Close();
  }

  // Starts the setup with an opener that dials `addr` and counts its calls;
  // `give_up` ends the setup when set.
  std::future<void> Start(bool websocket, std::string addr, std::optional<base::URL> u) {
    ClientTunnelSetup s;
    s.Addr = addr;
    s.URL = std::move(u);
    auto dial = detail::DefaultClientDial(runtime_.Context().get_executor());
    s.Open = [this, dial, addr]() {
      ++opened_;
      return dial("tcp", addr);
    };
    s.Done = [this]() { return give_up_.Wait(); };
    return asio::co_spawn(
        strand_,
        [this, websocket, s = std::move(s)]() mutable -> common::Task<void> {
          common::Result<std::unique_ptr<conn::NetConn>> r = common::Fail("not set up");
          if (websocket) {
            r = co_await NewClientTunnelWebSocket(std::move(s));
          } else {
            r = co_await NewClientTunnelHTTP(std::move(s));
          }
          if (r) {
            tunnel_ = std::move(*r);
          } else {
            error_ = r.error().Message();
          }
        },
        asio::use_future);
  }

  void Run(std::function<common::Task<void>()> f) { asio::co_spawn(strand_, std::move(f), asio::use_future).get(); }

  // Reads through the tunnel until `n` bytes came.
  std::string Read(size_t n) {
    std::string out;
    Run([&]() -> common::Task<void> {
      while (out.size() < n) {
        std::array<uint8_t, 64> b{};
        auto got = co_await tunnel_->ReadSome(std::span<uint8_t>(b.data(), std::min(b.size(), n - out.size())));
        if (!got) co_return;
        out.append(reinterpret_cast<const char*>(b.data()), *got);
      }
    });
    return out;
  }
  void Write(std::vector<std::string> parts) {
    Run([&]() -> common::Task<void> {
      std::vector<common::ByteView> bufs;
      for (const auto& p : parts) bufs.push_back(CTV(p));
      auto ok = co_await tunnel_->Write(bufs);
      EXPECT_TRUE(ok) << ok.error().Message();
    });
  }
  void Close() {
    Run([this]() -> common::Task<void> {
      tunnel_->Close();
      co_return;
    });
    tunnel_.reset();
  }

  conn::NetConn* Tunnel() { return tunnel_.get(); }
  const std::string& Error() const { return error_; }
  int Opened() const { return opened_.load(); }
  void GiveUp() { give_up_.Set(); }

 private:
  common::Runtime runtime_{2};
  common::Strand strand_;
  std::unique_ptr<conn::NetConn> tunnel_;
  std::string error_;
  std::atomic<int> opened_{0};
  common::Signal give_up_;
};

base::URL MustURL(const std::string& text) {
  auto u = base::ParseURL(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : base::URL{};
}

// A scripted exchange: a client setting up a tunnel (WebSocket or HTTP) to
// a peer, the peer's first connection (the GET, or the upgrade request)
// accepted and the header of its request read. With `path` the client's
// URL is "rtsp://<peer's address><path>"; without it the client has none.
struct Exchange {
  Exchange(bool websocket, std::optional<std::string> path)
      : setup(client.Start(websocket, peer.Addr(),
                           path ? std::optional(MustURL("rtsp://" + peer.Addr() + *path)) : std::nullopt)),
        first(peer.Accept()),
        header(Peer::ReadHeader(first)) {}

  Peer peer;
  ClientSide client;
  std::future<void> setup;
  tcp::socket first;
  std::string header;
};

TEST(ClientTunnel, RequestTargetAndCookie) {
  struct Case {
    const char* url;  // empty: no URL
    const char* target;
  };
  const Case cases[] = {
      {"rtsp://h:8554/cam?x=1", "/cam?x=1"},
      {"rtsp://h:8554", "/"},
      {"rtsp://h:8554/", "/"},
      {"", "/"},
      {"rtsp://h/a%20b/c", "/a%20b/c"},
      {"rtsp://h/cam?", "/cam"},
  };
  for (const auto& c : cases) {
    std::optional<base::URL> u;
    if (*c.url != 0) u = MustURL(c.url);
    EXPECT_EQ(ClientTunnelRequestTarget(u), c.target) << c.url;
  }
  const std::string a = NewClientTunnelID();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << a;
  EXPECT_NE(a, NewClientTunnelID());
}

TEST(ClientTunnel, HTTPResponseReaderAtEveryCut) {
  const std::string text =
      "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\ncontent-type: application/x-rtsp-tunnelled\r\n\r\nRTSP/1.0";
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    HTTPResponseReader r;
    auto a = r.Push(CTV(std::string_view(text).substr(0, cut)));
    ASSERT_TRUE(a) << cut;
    auto b = r.Push(CTV(std::string_view(text).substr(cut)));
    ASSERT_TRUE(b && *b) << cut;
    const HTTPResponse& res = r.Response();
    EXPECT_EQ(res.VersionMinor, 0);
    EXPECT_EQ(res.StatusCode, 200);
    EXPECT_EQ(res.Reason, "OK");
    EXPECT_EQ(res.First("Content-Type"), "application/x-rtsp-tunnelled");
    EXPECT_EQ(std::string(res.Rest.begin(), res.Rest.end()), "RTSP/1.0") << cut;
  }

  struct Case {
    const char* name;
    std::string text;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"no reason", "HTTP/1.1 404\r\n\r\n", ""},
      {"RTSP status line", "RTSP/1.0 200 OK\r\n\r\n", "malformed HTTP response 'RTSP/1.0 200 OK'"},
      {"short code", "HTTP/1.1 20 OK\r\n\r\n", "malformed HTTP response 'HTTP/1.1 20 OK'"},
      {"letters in code", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed HTTP response 'HTTP/1.1 2x0 OK'"},
      {"bad header", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", "invalid HTTP header line 'no colon'"},
      {"block at the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(MaxHTTPHeaderSize - 24, 'a') + "\r\n\r\n", ""},
      {"block past the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(MaxHTTPHeaderSize - 23, 'a') + "\r\n\r\n",
       "HTTP header block is too large"},
      {"no end past the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(MaxHTTPHeaderSize, 'a'),
       "HTTP header block is too large"},
  };
  for (const auto& c : cases) {
    HTTPResponseReader r;
    auto done = r.Push(CTV(c.text));
    EXPECT_EQ(common::testing::ErrorOf(done), c.error) << c.name;
    if (done) {
      EXPECT_TRUE(*done) << c.name;
    }
  }
}

TEST(ClientTunnel, WebSocketAnswers) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  EXPECT_EQ(WebSocketClientRequest("h:8554", key),
            "GET / HTTP/1.1\r\nHost: h:8554\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Protocol: rtsp.onvif.org\r\n\r\n");
  const std::string good =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"101", good + "\r\n", true},
      {"101 naming the subprotocol", good + "Sec-WebSocket-Protocol: rtsp.onvif.org\r\n\r\n", true},
      {"tokens in other case", std::regex_replace(good, std::regex("Upgrade\r\n"), "upgrade\r\n") + "\r\n", true},
      {"another subprotocol", good + "Sec-WebSocket-Protocol: chat\r\n\r\n", false},
      {"200", std::regex_replace(good, std::regex("101 Switching Protocols"), "200 OK") + "\r\n", false},
      {"wrong accept", std::regex_replace(good, std::regex("s3pP"), "AAAA") + "\r\n", false},
      {"no upgrade", std::regex_replace(good, std::regex("Upgrade: websocket\r\n"), "") + "\r\n", false},
  };
  for (const auto& c : cases) {
    HTTPResponseReader r;
    auto done = r.Push(CTV(c.text));
    ASSERT_TRUE(done && *done) << c.name;
    auto ok = WebSocketCheckResponse(r.Response(), key);
    EXPECT_EQ(static_cast<bool>(ok), c.ok) << c.name;
    if (!ok) {
      EXPECT_EQ(ok.error().Message(), "websocket: bad handshake") << c.name;
    }
  }
}

TEST(ClientTunnel, HTTPWireBytesBothWays) {
  Exchange x(false, "/cam?x=1");
  auto& [peer, client, setup, get, get_header] = x;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(get_header, m,
                               std::regex("GET /cam\\?x=1 HTTP/1\\.1\r\nHost: " + peer.Addr() +
                                          "\r\nX-Sessioncookie: ([0-9a-f]{32})\r\n"
                                          "Accept: application/x-rtsp-tunnelled\r\n\r\n")))
      << get_header;
  const std::string cookie = m[1];
  // The first bytes of the tunnel come in the same segment as the answer.
  Peer::Send(get, HTTPTunnelResponse(0) + "RTSP/1.0 200 OK\r\n");

  tcp::socket post = peer.Accept();
  EXPECT_EQ(Peer::ReadHeader(post), "POST /cam?x=1 HTTP/1.1\r\nHost: " + peer.Addr() + "\r\nX-Sessioncookie: " +
                                        cookie +
                                        "\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                                        "Content-Length: 30000\r\n\r\n");
  setup.get();
  ASSERT_NE(client.Tunnel(), nullptr) << client.Error();
  EXPECT_EQ(client.Opened(), 2);
  EXPECT_EQ(client.Tunnel()->LocalAddr(), get.remote_endpoint());

  EXPECT_EQ(client.Read(17), "RTSP/1.0 200 OK\r\n");
  Peer::Send(get, "CSeq: 1\r\n\r\n");
  EXPECT_EQ(client.Read(11), "CSeq: 1\r\n\r\n");

  // Each write is one block with its own padding, all its buffers together.
  struct Case {
    std::vector<std::string> parts;
    const char* wire;
  };
  const Case cases[] = {
      {{"a"}, "YQ=="},
      {{"ab"}, "YWI="},
      {{"abc"}, "YWJj"},
      {{"ab", "c"}, "YWJj"},
      {{"OPTIONS rtsp://h/ RTSP/1.0\r\n"}, "T1BUSU9OUyBydHNwOi8vaC8gUlRTUC8xLjANCg=="},
  };
  for (const auto& c : cases) {
    client.Write(c.parts);
    EXPECT_EQ(Peer::ReadN(post, std::string_view(c.wire).size()), c.wire);
  }

  client.Close();
  EXPECT_EQ(Peer::ReadToEnd(get), "");
  EXPECT_EQ(Peer::ReadToEnd(post), "");
}

TEST(ClientTunnel, HTTPSetupFailuresLeaveNothingOpen) {
  // A refused GET.
  {
    Exchange x(false, std::nullopt);
    auto& [peer, client, setup, get, header] = x;
    EXPECT_EQ(header.substr(0, 16), "GET / HTTP/1.1\r\n");
    Peer::Send(get, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    setup.get();
    EXPECT_EQ(client.Tunnel(), nullptr);
    EXPECT_EQ(client.Error(), "bad status code: 404");
    EXPECT_EQ(Peer::ReadToEnd(get), "");
    EXPECT_EQ(client.Opened(), 1);
  }
  // A server that never answers the GET: the setup gives up when told.
  {
    Exchange x(false, std::nullopt);
    auto& [peer, client, setup, get, header] = x;
    client.GiveUp();
    setup.get();
    EXPECT_EQ(client.Tunnel(), nullptr);
    EXPECT_EQ(client.Error(), "use of closed network connection");
    EXPECT_EQ(Peer::ReadToEnd(get), "");
  }
  // A server that closes after the GET's request.
  {
    Exchange x(false, std::nullopt);
    auto& [peer, client, setup, get, header] = x;
    get.close();
    setup.get();
    EXPECT_EQ(client.Tunnel(), nullptr);
    EXPECT_EQ(client.Error(), "EOF");
  }
}

TEST(ClientTunnel, WebSocketWireBytesBothWays) {
  Exchange x(true, "/cam?x=1");
  auto& [peer, client, setup, s, header] = x;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(header, m,
                               std::regex("GET / HTTP/1\\.1\r\nHost: " + peer.Addr() +
                                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                          "Sec-WebSocket-Key: ([A-Za-z0-9+/=]{24})\r\nSec-WebSocket-Version: 13\r\n"
                                          "Sec-WebSocket-Protocol: rtsp.onvif.org\r\n\r\n")))
      << header;
  auto key = common::Base64Decode(m[1].str());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 16u);

  // The server's own acceptance of it, with a first message in the same
  // segment.
  HTTPRequestReader req;
  ASSERT_TRUE(req.Push(CTV(header)));
  auto answer = WebSocketAccept(req.Request());
  ASSERT_FALSE(answer.Error);
  const common::Bytes first = EncodeWebSocketFrame(WSOpBinary, CTV("RTSP/1.0 200 OK\r\n"));
  Peer::Send(s, answer.Response + std::string(first.begin(), first.end()));
  setup.get();
  ASSERT_NE(client.Tunnel(), nullptr) << client.Error();
  EXPECT_EQ(client.Read(17), "RTSP/1.0 200 OK\r\n");

  // Each write is one masked binary message.
  client.Write({"OPTIONS ", "rtsp://h/ RTSP/1.0\r\n"});
  const std::string frame = Peer::ReadN(s, 2 + 4 + 28);
  EXPECT_EQ(static_cast<uint8_t>(frame[0]), 0x82);
  EXPECT_EQ(static_cast<uint8_t>(frame[1]), 0x80 | 28);
  WebSocketReader reader(/*server=*/true);
  ASSERT_TRUE(reader.Push(CTV(frame)));
  std::string payload(28, '\0');
  EXPECT_EQ(reader.TakeData({reinterpret_cast<uint8_t*>(payload.data()), payload.size()}), 28u);
  EXPECT_EQ(payload, "OPTIONS rtsp://h/ RTSP/1.0\r\n");

  // Closing sends no close message.
  client.Close();
  EXPECT_EQ(Peer::ReadToEnd(s), "");
}

TEST(ClientTunnel, WebSocketRefusedUpgradeLeavesNothingOpen) {
  const char* answers[] = {
      "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n",
  };
  for (const char* a : answers) {
    Exchange x(true, std::nullopt);
    auto& [peer, client, setup, s, header] = x;
    Peer::Send(s, a);
    setup.get();
    EXPECT_EQ(client.Tunnel(), nullptr) << a;
    EXPECT_EQ(client.Error(), "websocket: bad handshake") << a;
    EXPECT_EQ(Peer::ReadToEnd(s), "") << a;
  }
}

}  // namespace
}  // namespace rivelka
