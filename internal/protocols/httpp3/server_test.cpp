// The HTTP/3 server and WebTransport against real peers: headless Chromium,
// ngtcp2's gtlsclient, and our own dialer.
#include "internal/protocols/httpp3/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <unistd.h>

#include "common/blocking.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/protocols/httpp/router.hpp"
#include "internal/protocols/quic/endpoint.hpp"
#include "internal/protocols/quic/test_peers.hpp"
#include "internal/tls/tls.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/source_dir.hpp"

namespace velm::protocols::httpp3 {
namespace {

using namespace std::chrono_literals;

// Reads up to 65536 bytes to the end of the stream. An error comes back as its message in angle
// brackets, so a failed comparison prints the cause.
std::string ReadAllText(common::Runtime& rt, quic::Stream& s) {
  auto all = common::RunBlocking(rt, s.ReadAll(1 << 16));
  return all ? std::string(all->begin(), all->end()) : "<" + std::string(all.error().Message()) + ">";
}

// Runs a real server on the loopback address and passes each upgraded session from the handler to
// the test through a channel. The runtime is declared first and so destroyed last, after the
// server that works on it.
class HTTP3ServerTest : public ::testing::Test {
 protected:
  void Start() {
    // The only route, and only for CONNECT: this is why the GET test below gets a 404.
    router_.Handle("CONNECT", "/*path", [this](httpp::Context& ctx) -> common::Task<void> {
      // The first protocol offered, answered as the browser wrote it.
      std::string offered = ctx.Req.Header.Get("Wt-Available-Protocols");
      // An offer of "moqt-19", "moqt-18" is cut at the comma and leaves "moqt-19" with its quotes.
      // Without a comma, find gives npos and the whole value stays.
      offered = offered.substr(0, offered.find(','));
      // Has to come before Upgrade, which takes its copy of the response headers.
      ctx.Writer.Header().Set("WT-Protocol", offered);
      auto session = server_.Upgrade(ctx.Writer, ctx.Req);
      if (!session) {
        co_await ctx.Writer.Respond(400, "text/plain", session.error().Message());
        co_return;
      }
      sessions_.TrySend(std::move(*session));
    });
    server_.Runtime = &runtime_;
    // Time moves only when a test advances it, so no rotation happens unasked.
    server_.Clock = &clock_;
    // Port 0 lets the system pick a free one; tests read the real one from LocalAddr.
    server_.Address = "127.0.0.1:0";
    server_.EnableWebTransport = true;
    server_.Handler = router_.AsHandler();
    ASSERT_TRUE(server_.Initialize());
  }
  // Closes the server while the channel still exists, since handlers send into it and it is
  // destroyed before server_.
  void TearDown() override { server_.Close(); }

  // Blocks until a handler delivers a session, and gives null once the channel is closed and
  // empty.
  std::shared_ptr<Session> NextSession() {
    auto s = common::RunBlocking(runtime_, sessions_.Receive());
    return s ? *s : nullptr;
  }
  std::string URL() { return "https://" + server_.LocalAddr() + "/live/cam"; }

  common::Runtime runtime_{2};
  common::ManualClock clock_;
  httpp::Router router_;
  Server server_;
  common::Channel<std::shared_ptr<Session>> sessions_{8};
};

// Unidirectional streams the page sends, one after another as fast as the
// browser lets it: within the server's first credit, since the browser fails a
// stream it cannot open at once.
constexpr int kUniStreams = 200;
// 200 streams and the browser's own 3 make 203, within the 256 granted at first.
static_assert(kUniStreams + 3 <= kWebTransportUniStreams, "the browser's three HTTP/3 streams count too");

// Runs the page script and returns all it printed, with stderr mixed in so that a failed test
// shows it. The time limit ends a hung browser after 90 seconds.
std::string Browser(const std::string& url, const std::string& hash, const std::string& mode) {
  const std::string script = testsupport::SourcePath("tests/e2e/browser/webtransport_session.js");
  return testsupport::CommandOutput("timeout 90 node " + script + " " + url + " " + hash + " " + mode + " " +
                                    std::to_string(kUniStreams) + " 2>&1");
}

// One session: the protocol chosen, an echoed stream, a stream of ours,
// unidirectional streams counted, and the browser's close code and
// reason; a second session closed by us with ours.
TEST_F(HTTP3ServerTest, Chromium) {
  Start();
  std::string out;
  // When the browser ends, no session comes any more: a failed page ends
  // the waits below instead of leaving them waiting.
  std::jthread browser([&] {
    // The page accepts the self-signed certificate by this hash.
    out = Browser(URL(), server_.Certificate()->LeafFingerprint(), "full");
    sessions_.Close();
  });

  auto s = NextSession();
  // `out` is written by the browser's thread, so it may be read only after the join. The
  // destructor of a jthread already joined does nothing more.
  if (!s) browser.join();
  ASSERT_TRUE(s) << out;
  auto echo = common::RunBlocking(runtime_, s->AcceptStream());
  ASSERT_TRUE(echo) << echo.error().Message();
  const std::string got = ReadAllText(runtime_, **echo);
  EXPECT_EQ(got, "echo me");
  ASSERT_TRUE(common::RunBlocking(runtime_, (*echo)->Write(common::SharedBytes::Copy(common::AsBytes(got)))));
  // Ends our direction, so that a page reading to the end of the stream gets its echo.
  ASSERT_TRUE((*echo)->Close());

  auto ours = common::RunBlocking(runtime_, s->OpenStream());
  ASSERT_TRUE(ours) << ours.error().Message();
  ASSERT_TRUE(common::RunBlocking(runtime_, (*ours)->Write(common::SharedBytes::Copy(common::AsBytes("from server")))));
  ASSERT_TRUE((*ours)->Close());

  std::set<std::string> uni;
  for (int i = 0; i < kUniStreams; ++i) {
    auto u = common::RunBlocking(runtime_, s->AcceptUniStream());
    if (!u) browser.join();
    ASSERT_TRUE(u) << i << ": " << u.error().Message() << "\n" << out;
    // A set, so that a payload delivered twice counts once and the size check below fails.
    uni.insert(ReadAllText(runtime_, **u));
  }
  EXPECT_EQ(uni.size(), static_cast<size_t>(kUniStreams));

  // PeerClose is read after the session has ended, when the browser's code and reason have
  // arrived.
  common::RunBlocking(runtime_, s->Wait());
  auto closed = s->PeerClose();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Code, 7u);
  EXPECT_EQ(closed->Reason, "browser done");

  auto second = NextSession();
  if (!second) browser.join();
  ASSERT_TRUE(second) << out;
  // The page reports this code and reason, and the last checks look for them in its output.
  second->CloseWithError(9, "server done");
  // The checks below read `out`, which is complete only once the thread has ended.
  browser.join();
  EXPECT_NE(out.find("\"protocol\":\"moqt-19\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"echo\":\"echo me\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"fromServer\":\"from server\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"closeCode\":9"), std::string::npos) << out;
  EXPECT_NE(out.find("\"reason\":\"server done\""), std::string::npos) << out;
}

// After 13 days on the server's clock a new certificate answers: its hash
// connects, the old one is refused.
TEST_F(HTTP3ServerTest, ChromiumAfterRotation) {
  Start();
  const std::string old_hash = server_.Certificate()->LeafFingerprint();
  // Waits until the rotation task has set its timer. Advancing earlier would move the clock first,
  // and the 13 days would count from the later time.
  clock_.AwaitArmed(1);
  // One second short of 13 days no timer fires; the next second fires exactly one.
  EXPECT_EQ(clock_.Advance(std::chrono::hours(24 * 13) - 1s), 0u);
  EXPECT_EQ(clock_.Advance(1s), 1u);
  // The new certificate is made on the server's strand.
  ASSERT_TRUE(common::testing::Eventually([&] { return server_.Certificate()->LeafFingerprint() != old_hash; }));
  const std::string new_hash = server_.Certificate()->LeafFingerprint();

  std::string fresh;
  {
    // The inner scope ends with this thread joined, so `fresh` is complete when it is checked.
    std::jthread browser([&] {
      fresh = Browser(URL(), new_hash, "ready");
      sessions_.Close();
    });
    // A page that fails closes the channel, which gives null here instead of a wait without end.
    EXPECT_TRUE(NextSession());
  }
  EXPECT_NE(fresh.find("\"ready\":true"), std::string::npos) << fresh;
  // The same page with the old hash must report an error and never become ready, since the server
  // now presents the other certificate.
  const std::string stale = Browser(URL(), old_hash, "ready");
  EXPECT_EQ(stale.find("\"ready\":true"), std::string::npos) << stale;
  EXPECT_NE(stale.find("\"error\""), std::string::npos) << stale;
}

// ngtcp2's HTTP/3 client: a GET that no route takes gets the router's 404.
TEST_F(HTTP3ServerTest, GtlsClientGet) {
  Start();
  const std::string addr = server_.LocalAddr();
  const std::string port = addr.substr(addr.rfind(':') + 1);
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("httpp3-get-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string out = testsupport::CommandOutput(
      "timeout 30 gtlsclient --exit-on-all-streams-close --no-quic-dump --download=" + dir.string() + " 127.0.0.1 " +
      port + " https://127.0.0.1:" + port + "/nothing 2>&1");
  EXPECT_NE(out.find("[:status: 404]"), std::string::npos) << out;
  // The client saves the body under the last part of the path, here "nothing".
  std::ifstream body(dir / "nothing");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(body), {}), "404 page not found");
  std::filesystem::remove_all(dir);
}

// Our dialer against our server: the session comes with the response
// headers, and streams cross both ways, many more than the first credit.
TEST_F(HTTP3ServerTest, Dialer) {
  Start();
  quic::EndpointConfig c;
  c.Runtime = &runtime_;
  c.Address = "127.0.0.1:0";
  auto ep = quic::Endpoint::Listen(c);
  ASSERT_TRUE(ep);
  // Pins the server's certificate by its fingerprint and offers two protocols; the handler takes
  // the first.
  auto dialed =
      common::RunBlocking(runtime_, DialWebTransport(**ep, server_.LocalAddr(), "/live/cam",
                                                     tls::MakeConfig(server_.Certificate()->LeafFingerprint()),
                                                     {"moqt-19", "moqt-18"}, runtime_.MakeStrand()));
  ASSERT_TRUE(dialed) << dialed.error().Message();
  EXPECT_EQ(dialed->Response.Status, 200);
  // Matches name and value exactly, so it also checks that the server sent the names in lower
  // case.
  const auto has = [&](std::string_view name, std::string_view value) {
    for (const auto& f : dialed->Response.Fields) {
      if (f.Name == name && f.Value == value) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("wt-protocol", "\"moqt-19\""));
  EXPECT_TRUE(has("sec-webtransport-http3-draft", "draft02"));

  auto theirs = NextSession();
  ASSERT_TRUE(theirs);
  auto s = common::RunBlocking(runtime_, dialed->Session->OpenUniStream());
  ASSERT_TRUE(s);
  ASSERT_TRUE(common::RunBlocking(runtime_, (*s)->Write(common::SharedBytes::Copy(common::AsBytes("hello")))));
  ASSERT_TRUE((*s)->Close());
  auto in = common::RunBlocking(runtime_, theirs->AcceptUniStream());
  ASSERT_TRUE(in);
  EXPECT_EQ(ReadAllText(runtime_, **in), "hello");
  // A whole stream in one call, from the accepting side.
  const common::SharedBytes once[] = {common::SharedBytes::Copy(common::AsBytes("on")),
                                      common::SharedBytes::Copy(common::AsBytes("ce"))};
  // The two pieces go out as one stream, and the other side reads "once".
  ASSERT_TRUE(theirs->WriteUniStream(once));
  auto mine = common::RunBlocking(runtime_, dialed->Session->AcceptUniStream());
  ASSERT_TRUE(mine);
  EXPECT_EQ(ReadAllText(runtime_, **mine), "once");

  // Three times the unidirectional streams the server grants at first, at
  // once, so most wait for the credit of those taken.
  constexpr int kStreams = 3 * static_cast<int>(kWebTransportUniStreams);
  for (int i = 0; i < kStreams; ++i) {
    // Each open runs as a task of its own, so those without credit wait side by side and do not
    // hold up the test. Session and number are passed as parameters, which live in the coroutine's
    // frame.
    common::asio::co_spawn(
        runtime_.MakeStrand(),
        [](std::shared_ptr<Session> ses, int n) -> common::Task<void> {
          auto u = co_await ses->OpenUniStream();
          if (!u) co_return;
          (void)co_await (*u)->Write(common::SharedBytes::Copy(common::AsBytes("uni " + std::to_string(n))));
          (void)(*u)->Close();
        }(dialed->Session, i),
        common::asio::detached);
  }
  std::set<std::string> got;
  for (int i = 0; i < kStreams; ++i) {
    // Taking and reading streams here is what returns credit to the opens still waiting.
    auto u = common::RunBlocking(runtime_, theirs->AcceptUniStream());
    ASSERT_TRUE(u) << i;
    got.insert(ReadAllText(runtime_, **u));
  }
  // Every payload carries its own number, so 768 different texts mean that none was lost or
  // doubled.
  EXPECT_EQ(got.size(), static_cast<size_t>(kStreams));
  dialed->Session->CloseWithError(3, "client done");
  common::RunBlocking(runtime_, theirs->Wait());
  ASSERT_TRUE(theirs->PeerClose());
  EXPECT_EQ(theirs->PeerClose()->Code, 3u);
  EXPECT_EQ(theirs->PeerClose()->Reason, "client done");
  // A write after the session has ended must fail with a clear error.
  auto late = theirs->WriteUniStream(once);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "session closed");
  (*ep)->Close();
}

// A raw QUIC client of ours, speaking bytes of HTTP/3 at the server.
struct RawClient {
  // Declared before the connection, so it is destroyed after it.
  std::unique_ptr<quic::Endpoint> ep;
  std::shared_ptr<quic::Conn> conn;
};

// Connects with ALPN "h3" and the pinned certificate but starts no HTTP/3 layer, so a test chooses
// every byte itself. On failure `conn` stays null and the caller must check it; an ASSERT cannot
// be used in a function that returns a value.
RawClient Dial(common::Runtime& rt, const std::string& addr, const std::string& hash) {
  quic::EndpointConfig c;
  c.Runtime = &rt;
  c.Address = "127.0.0.1:0";
  RawClient out;
  auto ep = quic::Endpoint::Listen(c);
  EXPECT_TRUE(ep);
  if (!ep) return out;
  out.ep = std::move(*ep);
  auto conn = common::RunBlocking(rt, out.ep->Dial(addr, {.ALPN = {"h3"}, .Pin = tls::MakeConfig(hash)}));
  EXPECT_TRUE(conn);
  if (conn) out.conn = *conn;
  return out;
}

// Builds one frame, with `prefix` written before it as varints. A unidirectional stream starts
// with its type, so {stream_type::kControl} gives that type, then the frame header, then the
// payload.
common::SharedBytes Frame(uint64_t type, common::ByteView payload, std::initializer_list<uint64_t> prefix = {}) {
  common::Bytes b;
  for (uint64_t v : prefix) AppendVarint(b, v);
  AppendFrameHeader(b, type, payload.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return common::SharedBytes(std::move(b));
}

// A peer's faults end the stream or the connection with their HTTP/3 code,
// while a WebTransport session on another connection goes on.
TEST_F(HTTP3ServerTest, PeerFaults) {
  Start();
  const std::string hash = server_.Certificate()->LeafFingerprint();
  auto good = Dial(runtime_, server_.LocalAddr(), hash);
  ASSERT_TRUE(good.conn);
  // The false makes this end the client; the server passes true.
  auto h3 = Conn::Start(good.conn, false, {}, runtime_.MakeStrand());
  auto dialed = common::RunBlocking(
      runtime_, h3->ConnectWebTransport(server_.LocalAddr(), "/live/cam", {{"wt-available-protocols", "\"moqt-19\""}}));
  ASSERT_TRUE(dialed) << dialed.error().Message();
  auto theirs = NextSession();
  ASSERT_TRUE(theirs);

  const auto settings = EncodeSettings({{setting::kH3Datagram, 1}});
  // One fault and its expected outcome: `connection` tells whether the whole connection must end
  // with `code` or only the stream.
  struct Case {
    std::string name;
    bool bidi;
    std::vector<common::SharedBytes> streams;  // each on a stream of its own
    uint64_t code;
    bool connection;
  };
  const common::Bytes garbage_qpack = {0x02, 0x00, 0x80};
  // One byte over the limit, the smallest payload that must be refused.
  const common::Bytes huge(kMaxFieldSection + 1, 0);
  std::vector<Case> cases = {
      {"malformed QPACK", true, {Frame(frame::kHeaders, garbage_qpack)}, h3error::kQPACKDecompressionFailed, true},
      {"oversized HEADERS", true, {Frame(frame::kHeaders, huge)}, h3error::kExcessiveLoad, false},
      {"second control stream",
       false,
       {Frame(frame::kSettings, settings, {stream_type::kControl}),
        Frame(frame::kSettings, settings, {stream_type::kControl})},
       h3error::kStreamCreation,
       true},
      {"control stream without SETTINGS",
       false,
       {Frame(frame::kGoaway, common::Bytes{0}, {stream_type::kControl})},
       h3error::kMissingSettings,
       true},
  };
  // Every case dials a connection of its own, so one that is closed does not disturb the next.
  for (const auto& c : cases) {
    auto raw = Dial(runtime_, server_.LocalAddr(), hash);
    ASSERT_TRUE(raw.conn) << c.name;
    std::shared_ptr<quic::Stream> last;
    for (const auto& bytes : c.streams) {
      auto st = common::RunBlocking(runtime_, c.bidi ? raw.conn->OpenStream() : raw.conn->OpenUniStream());
      ASSERT_TRUE(st) << c.name;
      (void)common::RunBlocking(runtime_, (*st)->Write(bytes));
      // For a fault that ends only a stream, the reset is looked for on the last one opened.
      last = *st;
    }
    if (c.connection) {
      common::RunBlocking(runtime_, raw.conn->Wait());
      ASSERT_TRUE(raw.conn->Closed()) << c.name;
      // Remote shows that the server closed the connection, not our own side.
      EXPECT_TRUE(raw.conn->Closed()->Remote) << c.name;
      EXPECT_EQ(raw.conn->Closed()->Code, c.code) << c.name << ": " << raw.conn->Closed()->String();
    } else {
      // The server's reset makes this read fail, and the error text must contain the code in
      // decimal.
      std::array<uint8_t, 16> buf{};
      auto n = common::RunBlocking(runtime_, last->Read(buf));
      ASSERT_FALSE(n) << c.name;
      EXPECT_TRUE(n.error().Is(quic::ErrStreamReset)) << c.name << ": " << n.error().Message();
      EXPECT_NE(std::string(n.error().Message()).find(std::to_string(c.code)), std::string::npos)
          << c.name << ": " << n.error().Message();
      // An oversized header costs the client that request only; the connection stays open.
      EXPECT_FALSE(raw.conn->Closed()) << c.name;
    }
    raw.ep->Close();
  }

  // The session of the first connection still carries streams.
  auto s = common::RunBlocking(runtime_, theirs->OpenUniStream());
  ASSERT_TRUE(s);
  ASSERT_TRUE(common::RunBlocking(runtime_, (*s)->Write(common::SharedBytes::Copy(common::AsBytes("still here")))));
  ASSERT_TRUE((*s)->Close());
  auto in = common::RunBlocking(runtime_, dialed->Session->AcceptUniStream());
  ASSERT_TRUE(in);
  EXPECT_EQ(ReadAllText(runtime_, **in), "still here");
  good.ep->Close();
}

// Our dialer against ngtcp2's HTTP/3 server, which has no WebTransport: a
// clear failure, and the connection of the attempt closed.
TEST(WebTransportDialer, GtlsServerRefuses) {
  common::Runtime runtime(2);
  const auto dir = std::filesystem::temp_directory_path() / ("httpp3-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pem = tls::MakeSelfSigned(std::chrono::hours(24), std::array<uint8_t, 1>{9});
  ASSERT_TRUE(pem);
  // The stream is a temporary, closed at the end of the statement, so both files are complete
  // before the server process starts.
  std::ofstream(dir / "key.pem") << pem->Key;
  std::ofstream(dir / "cert.pem") << pem->Cert;
  auto cert = tls::Certificate::FromPEM(pem->Cert, pem->Key);
  ASSERT_TRUE(cert);
  // Taken for UDP, as QUIC runs over it.
  const std::string port = std::to_string(testsupport::FreePort(SOCK_DGRAM));
  quic::testing::Child server(
      {"gtlsserver", "-q", "127.0.0.1", port, (dir / "key.pem").string(), (dir / "cert.pem").string()});
  ASSERT_TRUE(server.Started());
  quic::EndpointConfig c;
  c.Runtime = &runtime;
  c.Address = "127.0.0.1:0";
  auto ep = quic::Endpoint::Listen(c);
  ASSERT_TRUE(ep);
  // The Initial is sent again until the server is up.
  auto dialed = common::RunBlocking(
      runtime, DialWebTransport(**ep, "127.0.0.1:" + port, "/live/cam", tls::MakeConfig((*cert)->LeafFingerprint()),
                                {"moqt-19"}, runtime.MakeStrand()));
  ASSERT_FALSE(dialed);
  // The pinned fingerprint is that of the peer's own certificate, so the handshake can succeed and
  // the refusal comes from the missing WebTransport support.
  EXPECT_EQ(dialed.error().Message(), "server does not support WebTransport");
  (*ep)->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velm::protocols::httpp3
