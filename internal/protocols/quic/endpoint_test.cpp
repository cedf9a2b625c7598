#include "internal/protocols/quic/endpoint.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "common/blocking.hpp"
#include "common/random.hpp"
#include "common/test_util.hpp"
#include "common/wake_batch.hpp"
#include "internal/protocols/quic/test_peers.hpp"

namespace velm::protocols::quic {
namespace {

using common::SharedBytes;
using common::Task;

SharedBytes Text(std::string_view s) { return SharedBytes::Copy(common::AsBytes(s)); }

// A server endpoint (ALPN h3, a fresh self-signed pair) and a client one.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = testing::TestCertificate();
    EndpointConfig sc = ServerConfig();
    sc.MaxHandshakes = 8;
    auto s = Endpoint::Listen(sc);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    EndpointConfig cc;
    cc.Runtime = &runtime_;
    cc.Address = "127.0.0.1:0";
    auto c = Endpoint::Listen(cc);
    ASSERT_TRUE(c) << c.error().Message();
    client_ = std::move(*c);
  }
  void TearDown() override {
    if (client_) client_->Close();
    if (server_) server_->Close();
  }

  // A server's settings on loopback with the test certificate; each test
  // adds what it varies.
  EndpointConfig ServerConfig() {
    EndpointConfig sc;
    sc.Runtime = &runtime_;
    sc.Address = "127.0.0.1:0";
    sc.GetCertificate = [c = cert_] { return c; };
    sc.ALPN = {"h3"};
    return sc;
  }
  std::string ServerAddress() const { return server_->LocalAddr().String(); }
  common::asio::ip::udp::endpoint ServerUDP() const {
    const std::string a = ServerAddress();
    return {common::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)))};
  }
  DialConfig Pinned() const {
    return {.ServerName = "", .ALPN = {"h3"}, .Pin = tls::MakeConfig(cert_->LeafFingerprint())};
  }

  template <typename T>
  T Run(Task<T> task) {
    return common::RunBlocking(runtime_, std::move(task));
  }

  common::Runtime runtime_{2};
  std::shared_ptr<const tls::Certificate> cert_;
  std::unique_ptr<Endpoint> server_;
  std::unique_ptr<Endpoint> client_;
};

// Streams of both kinds, one-shot writes and datagrams cross; a close code
// and reason arrive as sent and end the peer's waits.
TEST_F(EndpointTest, StreamsDatagramsAndClose) {
  auto c = Run(client_->Dial(ServerAddress(), Pinned()));
  ASSERT_TRUE(c) << c.error().Message();
  auto s = Run(server_->Accept());
  ASSERT_TRUE(s);
  EXPECT_EQ((*c)->ALPN(), "h3");
  EXPECT_EQ((*s)->ALPN(), "h3");

  // A bidirectional stream echoed by the server.
  Run([&]() -> Task<void> {
    auto out = co_await (*c)->OpenStream();
    EXPECT_TRUE(out);
    EXPECT_TRUE(co_await (*out)->Write(Text("hello")));
    EXPECT_TRUE((*out)->Close());
    auto in = co_await (*s)->AcceptStream();
    EXPECT_TRUE(in);
    auto got = co_await (*in)->ReadAll(1024);
    EXPECT_EQ(common::AsString(*got), "hello");
    EXPECT_TRUE(co_await (*in)->Write(Text("HELLO")));
    EXPECT_TRUE((*in)->Close());
    auto echo = co_await (*out)->ReadAll(1024);
    EXPECT_EQ(common::AsString(*echo), "HELLO");
    // After the FIN a read ends with EOF; a read of more than what came
    // ends with unexpected EOF.
    std::array<uint8_t, 4> buf;
    auto more = co_await (*out)->Read(buf);
    EXPECT_TRUE(!more && more.error().Is(common::ErrEOF));
  }());

  // One-shot unidirectional writes from the server, gathered from parts.
  Run([&]() -> Task<void> {
    const SharedBytes parts[] = {Text("ab"), Text("cd")};
    for (int i = 0; i < 50; ++i) EXPECT_TRUE((*s)->WriteUniStream(parts));
    for (int i = 0; i < 50; ++i) {
      auto in = co_await (*c)->AcceptUniStream();
      EXPECT_TRUE(in);
      std::array<uint8_t, 6> buf;
      auto st = co_await (*in)->ReadFull(buf);
      EXPECT_TRUE(!st && st.error().Is(common::ErrUnexpectedEOF));
    }
  }());

  // Datagrams both ways.
  Run([&]() -> Task<void> {
    EXPECT_TRUE((*c)->SendDatagram(Text("ping")));
    auto d = co_await (*s)->ReceiveDatagram();
    EXPECT_EQ(common::AsString(*d), "ping");
    EXPECT_TRUE((*s)->SendDatagram(Text("pong")));
    d = co_await (*c)->ReceiveDatagram();
    EXPECT_EQ(common::AsString(*d), "pong");
  }());

  (*s)->CloseWithError(7, "bye");
  Run((*c)->Wait());
  ASSERT_TRUE((*c)->Closed());
  EXPECT_EQ((*c)->Closed()->String(), "application error 0x7 (remote): bye");
  auto late = Run((*c)->OpenUniStream());
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrConnectionClosed));
  EXPECT_EQ(late.error().Message(), "application error 0x7 (remote): bye");
}

// Queued bytes are sent with the stream's next write or with its FIN, ahead
// of what follows them.
TEST_F(EndpointTest, QueuedBytesLeaveWithTheNextWrite) {
  auto c = Run(client_->Dial(ServerAddress(), Pinned()));
  ASSERT_TRUE(c) << c.error().Message();
  auto s = Run(server_->Accept());
  ASSERT_TRUE(s);
  Run([&]() -> Task<void> {
    auto written = co_await (*c)->OpenUniStream();
    EXPECT_TRUE(written);
    EXPECT_TRUE((*written)->Queue(Text("head ")));
    EXPECT_TRUE(co_await (*written)->Write(Text("body")));
    EXPECT_TRUE((*written)->Close());
    auto closed = co_await (*c)->OpenUniStream();
    EXPECT_TRUE(closed);
    EXPECT_TRUE((*closed)->Queue(Text("alone")));
    EXPECT_TRUE((*closed)->Close());
    for (const std::string want : {"head body", "alone"}) {
      auto in = co_await (*s)->AcceptUniStream();
      EXPECT_TRUE(in);
      auto got = co_await (*in)->ReadAll(1024);
      EXPECT_TRUE(got);
      if (got) EXPECT_EQ(common::AsString(*got), want);
    }
  }());
}

// One-shot writes made while a wake batch is open on the thread (a
// stream's fan-out running its readers) leave together when it ends: one
// send for all of them.
TEST_F(EndpointTest, OneShotWritesOfAWakeBatchLeaveTogether) {
  auto c = Run(client_->Dial(ServerAddress(), Pinned()));
  ASSERT_TRUE(c) << c.error().Message();
  auto s = Run(server_->Accept());
  ASSERT_TRUE(s);
  // Settled: what the server sent in the handshake's wake was read and
  // acknowledged before a stream of its own arrived.
  Run([&]() -> Task<void> {
    const SharedBytes hello = Text("hello");
    EXPECT_TRUE((*s)->WriteUniStream(std::span(&hello, 1)));
    auto in = co_await (*c)->AcceptUniStream();
    EXPECT_TRUE(in);
    if (in) EXPECT_TRUE(co_await (*in)->ReadAll(64));
  }());
  const auto before = (*c)->Stats();
  {
    common::WakeBatch batch(common::WakeBatch::Mode::Here);
    for (int i = 0; i < 3; ++i) {
      const SharedBytes part = Text("object " + std::to_string(i));
      ASSERT_TRUE((*c)->WriteUniStream(std::span(&part, 1)));
    }
    EXPECT_EQ((*c)->Stats().Batches, before.Batches);  // nothing sent yet
  }
  const auto after = (*c)->Stats();
  EXPECT_EQ(after.Batches, before.Batches + 1);
  EXPECT_EQ(after.PacketsSent, before.PacketsSent + 1);
  Run([&]() -> Task<void> {
    for (int i = 0; i < 3; ++i) {
      auto in = co_await (*s)->AcceptUniStream();
      EXPECT_TRUE(in) << i;
      if (!in) co_return;
      auto got = co_await (*in)->ReadAll(64);
      EXPECT_TRUE(got && common::AsString(*got) == "object " + std::to_string(i));
    }
  }());
}

// A write that carries the stream's end, and a reader that sorts a stream
// by its first bytes: Peek shows what arrived without taking it, Skip takes
// part of it, the rest reads on. Once the FIN is in, the stream says
// everything arrived and every byte is there to peek at.
TEST_F(EndpointTest, WriteAndClosePeekAndSkip) {
  auto c = Run(client_->Dial(ServerAddress(), Pinned()));
  ASSERT_TRUE(c) << c.error().Message();
  auto s = Run(server_->Accept());
  ASSERT_TRUE(s);
  Run([&]() -> Task<void> {
    auto out = co_await (*c)->OpenUniStream();
    EXPECT_TRUE(out);
    const SharedBytes parts[] = {Text("kind:"), Text("body")};
    EXPECT_TRUE(co_await (*out)->WriteAndClose(parts));
  }());
  auto in = Run((*s)->AcceptUniStream());
  ASSERT_TRUE(in);
  std::array<uint8_t, 32> more{};
  // Nothing signals the arrival of bytes without taking them.
  ASSERT_TRUE(common::testing::Eventually([&] { return (*in)->Arrived(); }));
  EXPECT_EQ((*in)->Peek(more), 9u);
  std::array<uint8_t, 5> head{};
  EXPECT_EQ((*in)->Peek(head), head.size());
  EXPECT_EQ(common::AsString(common::ByteView(head)), "kind:");
  EXPECT_EQ((*in)->Peek(more), 9u);  // nothing taken
  (*in)->Skip(5);
  auto rest = Run((*in)->ReadAll(1024));
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(common::AsString(*rest), "body");
  EXPECT_EQ((*in)->Peek(more), 0u);
}

// Credit comes back to a sender whose windows are small while the reader
// takes the data in pieces far smaller than a window: nothing stalls.
TEST_F(EndpointTest, CreditReturnsToSmallReads) {
  EndpointConfig sc = ServerConfig();
  sc.Transport.StreamWindow = 16 * 1024;
  sc.Transport.ConnectionWindow = 24 * 1024;
  sc.Transport.MaxStreamWindow = 16 * 1024;
  sc.Transport.MaxConnectionWindow = 24 * 1024;
  auto server = Endpoint::Listen(sc);
  ASSERT_TRUE(server) << server.error().Message();
  auto c = Run(client_->Dial((*server)->LocalAddr().String(), Pinned()));
  ASSERT_TRUE(c) << c.error().Message();
  auto s = Run((*server)->Accept());
  ASSERT_TRUE(s);
  constexpr size_t kSize = 512 * 1024;
  const SharedBytes data = SharedBytes(common::Bytes(kSize, 0x42));
  for (int i = 0; i < 2; ++i) {
    common::asio::co_spawn(
        runtime_.MakeStrand(),
        [&]() -> Task<void> {
          auto out = co_await (*c)->OpenUniStream();
          if (out) (void)co_await (*out)->WriteAndClose(std::span(&data, 1));
        },
        common::asio::detached);
  }
  // Each stream read by a task of its own: the streams share the
  // connection's window.
  std::atomic<size_t> totals[2] = {0, 0};
  common::WaitGroup readers;
  Run([&]() -> Task<void> {
    for (auto& total : totals) {
      auto in = co_await (*s)->AcceptUniStream();
      EXPECT_TRUE(in);
      if (!in) co_return;
      readers.Add();
      common::asio::co_spawn(
          runtime_.MakeStrand(),
          [&, in = *in]() -> Task<void> {
            std::array<uint8_t, 700> piece{};
            while (true) {
              auto n = co_await in->Read(piece);
              if (!n) break;
              total += *n;
            }
            readers.Done();
          },
          common::asio::detached);
    }
    co_await readers.Wait();
  }());
  EXPECT_EQ(totals[0].load(), kSize);
  EXPECT_EQ(totals[1].load(), kSize);
  (*server)->Close();
}

// Streams the peer may open again come back to a peer far past its limit
// while every stream has ended before it is accepted.
TEST_F(EndpointTest, StreamCreditReturnsToManyShortStreams) {
  EndpointConfig sc = ServerConfig();
  sc.Transport.MaxStreamsUni = 8;
  auto server = Endpoint::Listen(sc);
  ASSERT_TRUE(server) << server.error().Message();
  auto c = Run(client_->Dial((*server)->LocalAddr().String(), Pinned()));
  ASSERT_TRUE(c) << c.error().Message();
  auto s = Run((*server)->Accept());
  ASSERT_TRUE(s);
  constexpr int kStreams = 60;
  for (int i = 0; i < kStreams; ++i) {
    const SharedBytes part = Text("object " + std::to_string(i));
    ASSERT_TRUE((*c)->WriteUniStream(std::span(&part, 1)));
  }
  Run([&]() -> Task<void> {
    for (int i = 0; i < kStreams; ++i) {
      auto in = co_await (*s)->AcceptUniStream();
      EXPECT_TRUE(in) << i;
      if (!in) co_return;
      auto got = co_await (*in)->ReadAll(64);
      EXPECT_TRUE(got);
      if (got) {
        EXPECT_EQ(common::AsString(*got), "object " + std::to_string(i));
      }
    }
  }());
  (*server)->Close();
}

// Stream credit rises a quarter of the limit at a time, but never leaves a
// peer short while it keeps its streams open: with a limit of 8, one stream
// that ended and seven kept open, the ninth stream may still be opened.
TEST_F(EndpointTest, HeldStreamCreditReachesAPeerWithOpenStreams) {
  EndpointConfig sc = ServerConfig();
  sc.Transport.MaxStreamsUni = 8;
  auto server = Endpoint::Listen(sc);
  ASSERT_TRUE(server) << server.error().Message();
  auto c = Run(client_->Dial((*server)->LocalAddr().String(), Pinned()));
  ASSERT_TRUE(c) << c.error().Message();
  auto s = Run((*server)->Accept());
  ASSERT_TRUE(s);
  const SharedBytes part = Text("done");
  ASSERT_TRUE((*c)->WriteUniStream(std::span(&part, 1)));
  Run([&]() -> Task<void> {
    auto in = co_await (*s)->AcceptUniStream();
    EXPECT_TRUE(in);
    if (!in) co_return;
    auto got = co_await (*in)->ReadAll(64);
    EXPECT_TRUE(got && common::AsString(*got) == "done");
  }());
  std::vector<std::shared_ptr<Stream>> open;
  Run([&]() -> Task<void> {
    for (int i = 0; i < 8; ++i) {
      auto out = co_await (*c)->OpenUniStream();  // the eighth needs the ended stream's credit
      EXPECT_TRUE(out) << i;
      if (!out) co_return;
      const SharedBytes hello = Text("open " + std::to_string(i));
      EXPECT_TRUE(co_await (*out)->Write(hello));
      open.push_back(*out);
    }
  }());
  EXPECT_EQ(open.size(), 8u);
  for (auto& o : open) (void)o->Close();
  (*server)->Close();
}

// A peer that used up its budget of unidirectional streams: its streams are
// all accepted and read whole, then the connection ends cleanly.
TEST_F(EndpointTest, UniStreamBudget) {
  EndpointConfig sc = ServerConfig();
  sc.Transport.MaxStreamsUni = 2;
  sc.Transport.MaxPeerUniStreamsTotal = 5;
  auto server = Endpoint::Listen(sc);
  ASSERT_TRUE(server) << server.error().Message();
  auto c = Run(client_->Dial((*server)->LocalAddr().String(), Pinned()));
  ASSERT_TRUE(c) << c.error().Message();
  auto s = Run((*server)->Accept());
  ASSERT_TRUE(s);
  for (int i = 0; i < 5; ++i) {
    const SharedBytes part = Text(std::string(1000, static_cast<char>('a' + i)));
    EXPECT_TRUE((*c)->WriteUniStream(std::span(&part, 1)));
  }
  Run([&]() -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      auto in = co_await (*s)->AcceptUniStream();
      EXPECT_TRUE(in) << i;
      if (!in) co_return;
      auto got = co_await (*in)->ReadAll(4096);
      EXPECT_EQ(common::AsString(*got), std::string(1000, static_cast<char>('a' + i)));
    }
  }());
  Run((*c)->Wait());
  EXPECT_EQ((*c)->Closed()->String(), "transport error 0x0 (remote): stream budget used up");
  Run((*s)->Wait());
  EXPECT_EQ((*s)->Closed()->String(), "transport error 0x0 (local): stream budget used up");
  (*server)->Close();
}

// The handshake refuses a wrong pin, a certificate the system's roots do
// not vouch for, and a client that offers only protocols the server does
// not take; a connection made before goes on.
TEST_F(EndpointTest, HandshakeRefusals) {
  auto good = Run(client_->Dial(ServerAddress(), Pinned()));
  ASSERT_TRUE(good);
  auto accepted = Run(server_->Accept());
  ASSERT_TRUE(accepted);

  const std::string fp = cert_->LeafFingerprint();
  auto wrong = Run(
      client_->Dial(ServerAddress(), {.ServerName = "", .ALPN = {"h3"}, .Pin = tls::MakeConfig(std::string(64, 'A'))}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(),
            "source fingerprint does not match: expected " + std::string(64, 'a') + ", got " + fp);

  auto unpinned = Run(client_->Dial(ServerAddress(), {.ServerName = "localhost", .ALPN = {"h3"}, .Pin = std::nullopt}));
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().Message().substr(0, 33), "tls: failed to verify certificate");

  DialConfig moq = Pinned();
  moq.ALPN = {"moqt-19"};
  auto refused = Run(client_->Dial(ServerAddress(), moq));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "crypto error 0x178 (remote): tls: No supported application protocol could be negotiated");

  // The first connection still carries streams.
  Run([&]() -> Task<void> {
    EXPECT_TRUE((*good)->WriteUniStream(std::span<const SharedBytes>()));
    auto in = co_await (*accepted)->AcceptUniStream();
    EXPECT_TRUE(in);
  }());
}

// The endpoint's one timer serves all its connections: connections made
// one after the other each end by their own idle time, on both sides (the
// ended ones leave its wheel, later ones still fire), and once none is left
// a new connection is served again.
TEST_F(EndpointTest, OneTimerForManyConnections) {
  server_->Close();
  EndpointConfig sc = ServerConfig();
  sc.Transport.IdleTimeout = std::chrono::milliseconds(300);
  auto s = Endpoint::Listen(sc);
  ASSERT_TRUE(s) << s.error().Message();
  server_ = std::move(*s);

  for (int round = 0; round < 2; ++round) {
    std::vector<std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>>> conns;
    for (int i = 0; i < 3; ++i) {
      auto c = Run(client_->Dial(ServerAddress(), Pinned()));
      ASSERT_TRUE(c) << c.error().Message();
      auto a = Run(server_->Accept());
      ASSERT_TRUE(a);
      conns.emplace_back(*c, *a);
    }
    // The first one carries a stream, so its time starts later.
    Run([&]() -> Task<void> {
      EXPECT_TRUE(conns.front().first->WriteUniStream(std::span<const SharedBytes>()));
      EXPECT_TRUE(co_await conns.front().second->AcceptUniStream());
    }());
    for (auto& [client, server] : conns) {
      Run([&, client = client, server = server]() -> Task<void> {
        co_await server->Wait();
        co_await client->Wait();
      }());
      ASSERT_TRUE(server->Closed());
      EXPECT_TRUE(server->Closed()->Idle);
      ASSERT_TRUE(client->Closed());
    }
  }
}

// Garbage, cut datagrams and a flood of Initials that never finish their
// handshake are dropped and counted; an open connection goes on.
TEST_F(EndpointTest, GarbageAndInitialFlood) {
  auto c = Run(client_->Dial(ServerAddress(), Pinned()));
  ASSERT_TRUE(c);
  auto s = Run(server_->Accept());
  ASSERT_TRUE(s);

  namespace ip = common::asio::ip;
  common::asio::io_context io;
  ip::udp::socket raw(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const auto to = ServerUDP();
  const auto before = server_->Stats();
  // Short headers of unknown connections, an empty datagram, a cut one.
  for (size_t n : {1, 5, 40, 1300}) {
    common::Bytes b(n);
    common::RandomBytes(b);
    b[0] = 0x40;
    raw.send_to(common::asio::buffer(b), to);
  }
  raw.send_to(common::asio::buffer(common::Bytes(4000, 0x41)), to);
  // Clients that send their Initial and never answer again: each takes a
  // handshake until the cap (their handshakes stay in progress), the rest
  // are refused. The Initials are made first and then sent in one burst,
  // as a flood comes: making them is slow work (a TLS client each) that,
  // done between the sends, could outlast the handshake time-out of the
  // first ones and free their places.
  constexpr int kFlood = 40;
  const uint8_t secret[32] = {9};
  std::vector<common::Bytes> initials;
  for (int i = 0; i < kFlood; ++i) {
    EngineHandler silent;
    ClientParams p;
    p.ALPN = {"h3"};
    p.Local = platform::SocketAddress::Parse("127.0.0.1:9");
    p.Remote = server_->LocalAddr();
    p.ResetSecret = secret;
    auto e = Engine::NewClient(p, &silent, common::SteadyClock().Now());
    ASSERT_TRUE(e) << e.error().Message();
    (*e)->Write(common::SteadyClock().Now(),
                [&](const platform::SocketAddress&, common::ByteView packets, size_t segment) {
                  for (size_t off = 0; off < packets.size(); off += segment) {
                    const auto d = packets.subspan(off, std::min(segment, packets.size() - off));
                    initials.emplace_back(d.begin(), d.end());
                  }
                });
  }
  ASSERT_EQ(initials.size(), size_t{kFlood});
  for (const auto& d : initials) raw.send_to(common::asio::buffer(d), to);
  // The connection carries a stream through all of it. Its datagram came
  // after the flood's into the server's socket: once the stream is there,
  // the flood was counted.
  Run([&]() -> Task<void> {
    EXPECT_TRUE((*c)->WriteUniStream(std::span<const SharedBytes>()));
    auto in = co_await (*s)->AcceptUniStream();
    EXPECT_TRUE(in);
  }());
  const auto after = server_->Stats();
  EXPECT_GE(after.Dropped - before.Dropped, 5u);
  // 8 handshakes wait (the cap of this endpoint), the others were refused.
  EXPECT_EQ(after.RefusedHandshakes - before.RefusedHandshakes, kFlood - 8u);
  EXPECT_GE(after.Datagrams - before.Datagrams, 5u + kFlood);
}

// A version this side does not speak gets a Version Negotiation listing 1.
TEST_F(EndpointTest, VersionNegotiation) {
  namespace ip = common::asio::ip;
  common::asio::io_context io;
  ip::udp::socket raw(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const auto to = ServerUDP();
  common::Bytes b(1200, 0);
  const uint8_t head[] = {0xc0, 0x0a, 0x0a, 0x0a, 0x0a, 4, 1, 2, 3, 4, 2, 9, 9};
  std::copy(std::begin(head), std::end(head), b.begin());
  raw.send_to(common::asio::buffer(b), to);
  std::array<uint8_t, 1500> got;
  ip::udp::endpoint from;
  const size_t n = raw.receive_from(common::asio::buffer(got), from);
  ASSERT_GE(n, 7u + 2 + 4 + 4);
  EXPECT_EQ(got[0] & 0x80, 0x80);
  EXPECT_EQ(got[1] | got[2] | got[3] | got[4], 0);  // version 0: negotiation
  EXPECT_EQ(got[5], 2);                             // our source id, echoed
  EXPECT_EQ(got[6], 9);
  EXPECT_EQ(got[8], 4);
  EXPECT_EQ(got[n - 1], 1);  // lists version 1
  EXPECT_EQ(server_->Stats().VersionNegotiations, 1u);
}

}  // namespace
}  // namespace velm::protocols::quic
