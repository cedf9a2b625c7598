// The client against a scripted relay over real QUIC on loopback: the relay
// checks every byte the client sends and answers with bytes of its own, so
// both directions are held to the wire, not to our own encoder.
#include "internal/protocols/moq/client.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "common/blocking.hpp"
#include "common/encoding.hpp"
#include "common/format.hpp"
#include "common/runtime.hpp"
#include "internal/protocols/httpp/router.hpp"
#include "internal/protocols/httpp3/server.hpp"
#include "internal/protocols/moq/moq_test_util.hpp"
#include "internal/protocols/quic/endpoint.hpp"
#include "internal/protocols/quic/test_peers.hpp"
#include "tests/support/free_port.hpp"

extern char** environ;

namespace velm::protocols::moq {
namespace {

using common::Task;
using testing::Hex;

std::string HexOf(common::ByteView b) { return common::HexEncode(b); }
std::string HexOf(std::string_view annotated) { return common::HexEncode(Hex(annotated)); }

// The bytes of one framed control message as they arrive.
Task<common::Bytes> ReadMessageBytes(quic::Stream& s) {
  common::Bytes got;
  controlmessage::Parser p;
  size_t parsed = 0;
  std::vector<uint8_t> buf(4096);
  while (true) {
    auto n = co_await s.Read(buf);
    if (!n) co_return got;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    size_t used = 0;
    auto done = p.Parse(common::ByteView(got).subspan(parsed), used);
    parsed += used;
    if (!done || *done) co_return got;
  }
}

// The result is not looked at: the client may close as soon as it read the
// bytes, before the write reports back.
Task<void> WriteHex(quic::Stream& s, std::string_view annotated) {
  const common::SharedBytes parts[] = {common::SharedBytes(Hex(annotated))};
  (void)co_await s.Write(parts);
}

// Open file descriptors of the process.
size_t OpenFiles() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The relay's side of a connection, one step at a time.
struct RelaySteps {
  std::shared_ptr<quic::Conn> conn;

  // Answers the client's setup of `version`, checking its bytes.
  Task<void> Setup(const std::string& version, std::string_view want) {
    if (version == "moqt-16") {
      auto s = co_await conn->AcceptStream();
      EXPECT_TRUE(s);
      if (!s) co_return;
      EXPECT_EQ(HexOf(co_await ReadMessageBytes(**s)), HexOf(want));
      co_await WriteHex(**s, "21 | 00 00");  // SERVER_SETUP, no options
      co_return;
    }
    auto out = co_await conn->OpenUniStream();
    EXPECT_TRUE(out);
    if (!out) co_return;
    co_await WriteHex(**out, "AF 00 | 00 00");  // SETUP, no options
    auto in = co_await conn->AcceptUniStream();
    EXPECT_TRUE(in);
    if (!in) co_return;
    auto all = co_await (*in)->ReadAll(1000);  // the client ends its stream
    EXPECT_TRUE(all);
    if (all) {
      EXPECT_EQ(HexOf(*all), HexOf(want));
    }
  }

  // Takes the next request, checks its bytes and answers.
  Task<std::shared_ptr<quic::Stream>> Answer(std::string_view want, std::string_view answer) {
    auto s = co_await conn->AcceptStream();
    EXPECT_TRUE(s);
    if (!s) co_return nullptr;
    EXPECT_EQ(HexOf(co_await ReadMessageBytes(**s)), HexOf(want));
    co_await WriteHex(**s, answer);
    co_return *s;
  }
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { cert_ = quic::testing::TestCertificate(); }
  void TearDown() override {
    if (server_) server_->Close();
  }

  void Listen(std::vector<std::string> alpn) {
    quic::EndpointConfig c;
    c.Runtime = &runtime_;
    c.Address = "127.0.0.1:0";
    c.GetCertificate = [cert = cert_] { return cert; };
    c.ALPN = std::move(alpn);
    auto ep = quic::Endpoint::Listen(c);
    ASSERT_TRUE(ep) << ep.error().Message();
    server_ = std::move(*ep);
  }

  void Configure(Client& c, const std::string& userinfo = "") {
    auto u = common::ParseURL("moqt://" + userinfo + server_->LocalAddr().String() + "/live/cam?a=1");
    ASSERT_TRUE(u);
    c.URL = *u;
    c.TLSConfig = tls::MakeConfig(cert_->LeafFingerprint());
    c.Runtime = &runtime_;
  }

  // Runs the relay's script for its next connection.
  std::future<void> Relay(std::function<Task<void>(RelaySteps&)> script) {
    return common::asio::co_spawn(
        runtime_.MakeStrand(),
        [this, script = std::move(script)]() -> Task<void> {
          auto conn = co_await server_->Accept();
          EXPECT_TRUE(conn);
          if (!conn) co_return;
          RelaySteps steps{*conn};
          co_await script(steps);
        },
        boost::asio::use_future);
  }

  common::Runtime runtime_{2};
  std::shared_ptr<const tls::Certificate> cert_;
  std::unique_ptr<quic::Endpoint> server_;
};

// Each version end to end: the setup of its draft, request ids 1 and 2 over
// a subscribe and a publish, the authorization parameter only with user and
// password, a subgroup each way.
TEST_F(ClientTest, EveryVersionOnTheWire) {
  struct Case {
    std::string version;
    std::string userinfo;
    std::string setup;       // what the client sends
    std::string auth;        // the parameters of its requests
    std::string publish_ok;  // PUBLISH_OK or REQUEST_OK
  };
  // "/live/cam?a=1" is 0D bytes; the option is type 01 with a length.
  const std::string path = "01 0D 2F6C6976652F63616D3F613D31";
  // "Basic " and base64 of "user:pass": 18 bytes after alias type 03 and
  // token type 01.
  const std::string basic = "01 | 03 14 03 01 426173696320 6458 4E6C636A707759584E7A";
  const Case cases[] = {
      {"moqt-16", "", "20 | 00 0F | " + path, "00", "1E | 00 01 | 00"},
      {"moqt-17", "user@", "AF 00 | 00 0F | " + path, "00", "07 | 00 01 | 00"},
      {"moqt-18", "user:pass@", "AF 00 | 00 0F | " + path, basic, "1E | 00 01 | 00"},
      {"moqt-19", "", "AF 00 | 00 0F | " + path, "00", "07 | 00 01 | 00"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.version);
    Listen({tc.version});
    const size_t auth_size = Hex(tc.auth).size();
    // SUBSCRIBE: id 1, empty namespace, "catalog", parameters.
    const std::string subscribe =
        common::Sprintf("03 | 00 %02X | 01 | 00 | 07 636174616C6F67 | %s", 10 + auth_size, tc.auth);
    // PUBLISH: id 2, empty namespace, "0", alias 1, parameters, no properties.
    const std::string publish = common::Sprintf("1D | 00 %02X | 02 | 00 | 01 30 | 01 | %s", 5 + auth_size, tc.auth);

    common::Signal client_wrote;
    auto relay = Relay([&](RelaySteps& r) -> Task<void> {
      co_await r.Setup(tc.version, tc.setup);
      auto sub = co_await r.Answer(subscribe, "04 | 00 02 | 05 | 00");  // SUBSCRIBE_OK, alias 5
      auto pub = co_await r.Answer(publish, tc.publish_ok);
      // A subgroup of the subscribed track: group 7, one object AA BB CC.
      const common::SharedBytes sg[] = {common::SharedBytes(Hex("70 | 05 | 07 | 00 | 03 AABBCC | 00 | 00 | 03"))};
      EXPECT_TRUE(r.conn->WriteUniStream(sg));
      // The client's subgroup: alias 1, group 4, timestamp 90000, "hi".
      auto in = co_await r.conn->AcceptUniStream();
      EXPECT_TRUE(in);
      if (in) {
        auto all = co_await (*in)->ReadAll(1000);
        EXPECT_TRUE(all);
        if (all) {
          EXPECT_EQ(HexOf(*all), HexOf("71 | 01 | 04 | 00 | 04 06C15F90 | 02 6869 | 00 | 00 | 00 | 03"));
        }
      }
      client_wrote.Set();
      co_await r.conn->Wait();
    });

    Client c;
    Configure(c, tc.userinfo);
    auto st = common::RunBlocking(runtime_, c.Initialize());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(c.Version(), tc.version);
    EXPECT_EQ(c.RemoteAddr().String(), server_->LocalAddr().String());

    std::mutex mu;
    std::vector<subgroup::SubGroup> got;
    common::Signal received;
    st = common::RunBlocking(runtime_, c.Subscribe("catalog", [&](const subgroup::SubGroup& sg) {
      std::lock_guard lock(mu);
      got.push_back(sg);
      received.Set();
      return common::Ok();
    }));
    ASSERT_TRUE(st) << st.error().Message();
    st = common::RunBlocking(runtime_, c.Publish("0", 1, {}));
    ASSERT_TRUE(st) << st.error().Message();
    received.WaitBlocking();
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].Header.TrackAlias, 5u);
      EXPECT_EQ(got[0].Header.GroupID, 7u);
      EXPECT_EQ(HexOf(got[0].Objects.at(0).Payload.View()), "aabbcc");
    }
    st = common::RunBlocking(runtime_, c.WriteSubGroup(1, 4, {property::Timestamp{90000}},
                                                       {common::SharedBytes::Copy(common::AsBytes("hi"))}));
    ASSERT_TRUE(st) << st.error().Message();
    client_wrote.WaitBlocking();
    c.Close();
    relay.get();
    server_->Close();
  }
}

// Failures of setup and requests, each with the error the owner sees.
TEST_F(ClientTest, Failures) {
  struct Case {
    std::string name;
    std::string version;
    // The relay's answers: setup (or "" for the usual), subscribe, publish
    // ("" when the case ends before).
    std::string server_setup;
    std::string subscribe_answer;
    std::string publish_answer;
    // What the relay sends after a subscription: a subgroup, or "".
    std::string subgroup;
    std::string want;  // the error
  };
  const Case cases[] = {
      {"subscribe refused", "moqt-19", "", "05 | 00 07 | 03 | 00 | 04 6E6F7065", "", "", "subscribe failed: nope"},
      {"publish refused", "moqt-19", "", "", "05 | 00 07 | 20 | 00 | 04 6E6F7065", "", "publish failed: nope"},
      {"unknown alias", "moqt-17", "", "04 | 00 02 | 05 | 00", "", "70 | 09 | 00 | 00 | 01 AA | 00 | 00 | 03",
       "received subgroup with unknown track alias: 9"},
      {"wrong setup", "moqt-18", "21 | 00 00", "", "", "", "unexpected setup response: controlmessage.ServerSetup"},
      {"wrong subscribe answer", "moqt-16", "", "1E | 00 01 | 00", "", "",
       "unexpected subscribe response: controlmessage.PublishOk"},
      {"wrong publish answer", "moqt-16", "", "", "04 | 00 02 | 05 | 00", "",
       "unexpected publish response: controlmessage.SubscribeOk"},
  };
  std::optional<size_t> files;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Listen({tc.version});
    auto relay = Relay([&](RelaySteps& r) -> Task<void> {
      if (!tc.server_setup.empty()) {
        auto out = co_await r.conn->OpenUniStream();
        if (out) co_await WriteHex(**out, tc.server_setup);
      } else if (tc.version == "moqt-16") {
        auto s = co_await r.conn->AcceptStream();
        if (s) {
          (void)co_await ReadMessageBytes(**s);
          co_await WriteHex(**s, "21 | 00 00");
        }
      } else {
        auto out = co_await r.conn->OpenUniStream();
        if (out) co_await WriteHex(**out, "AF 00 | 00 00");
      }
      for (const auto* answer : {&tc.subscribe_answer, &tc.publish_answer}) {
        if (answer->empty()) continue;
        auto s = co_await r.conn->AcceptStream();
        if (!s) co_return;
        (void)co_await ReadMessageBytes(**s);
        co_await WriteHex(**s, *answer);
      }
      if (!tc.subgroup.empty()) {
        const common::SharedBytes sg[] = {common::SharedBytes(Hex(tc.subgroup))};
        EXPECT_TRUE(r.conn->WriteUniStream(sg));
      }
      co_await r.conn->Wait();
    });

    Client c;
    Configure(c);
    auto st = common::RunBlocking(runtime_, c.Initialize());
    std::string err;
    if (!st) {
      err = st.error().Message();
    } else if (!tc.subscribe_answer.empty()) {
      st = common::RunBlocking(runtime_, c.Subscribe("catalog", [](const subgroup::SubGroup&) {
        ADD_FAILURE() << "callback";
        return common::Ok();
      }));
      err =
          st ? common::RunBlocking(runtime_, [&]() -> Task<std::string> { co_return (co_await c.Wait()).Message(); }())
             : st.error().Message();
    } else {
      st = common::RunBlocking(runtime_, c.Publish("0", 1, {}));
      ASSERT_FALSE(st);
      err = st.error().Message();
    }
    EXPECT_EQ(err, tc.want);
    c.Close();
    relay.get();
    server_->Close();
    // The event loop makes its own descriptors on first use.
    if (!files) files = OpenFiles();
    EXPECT_EQ(OpenFiles(), *files);
  }
}

// A WebTransport layer over plain QUIC: its "session" is a QUIC connection
// to the relay, and its response carries the header the test chooses.
class FakeWebTransport final : public WebTransportDialer {
 public:
  struct Record {
    std::mutex mu;
    std::vector<std::string> urls;
    WebTransportDialerConfig config;
    bool body_closed = false;
    bool session_closed = false;
    bool stopped = false;
  };

  class Session final : public WebTransportSession {
   public:
    Session(std::shared_ptr<quic::Conn> c, Record& rec) : c_(std::move(c)), rec_(rec) {}
    Task<common::Result<std::shared_ptr<Stream>>> AcceptStream() override { return Wrap(c_->AcceptStream()); }
    Task<common::Result<std::shared_ptr<Stream>>> AcceptUniStream() override { return Wrap(c_->AcceptUniStream()); }
    Task<common::Result<std::shared_ptr<Stream>>> OpenStreamSync() override { return Wrap(c_->OpenStream()); }
    Task<common::Result<std::shared_ptr<Stream>>> OpenUniStreamSync() override { return Wrap(c_->OpenUniStream()); }
    common::Status WriteUniStream(std::span<const common::SharedBytes> parts) override {
      return c_->WriteUniStream(parts);
    }
    void CloseWithError(uint64_t code, std::string_view reason) override {
      std::lock_guard lock(rec_.mu);
      rec_.session_closed = true;
      c_->CloseWithError(code, reason);
    }
    platform::SocketAddress RemoteAddr() const override { return c_->RemoteAddr(); }

   private:
    static Task<common::Result<std::shared_ptr<Stream>>> Wrap(Task<common::Result<std::shared_ptr<quic::Stream>>> op) {
      auto s = co_await std::move(op);
      if (!s) co_return common::Fail(s.error());
      co_return WrapQUICStream(*s);
    }
    std::shared_ptr<quic::Conn> c_;
    Record& rec_;
  };

  class Body final : public WebTransportBody {
   public:
    explicit Body(Record& rec) : rec_(rec) {}
    void Close() override {
      std::lock_guard lock(rec_.mu);
      rec_.body_closed = true;
    }

   private:
    Record& rec_;
  };

  FakeWebTransport(Record& rec, common::Runtime& runtime, std::string address, std::optional<std::string> header)
      : rec_(rec), runtime_(runtime), address_(std::move(address)), header_(std::move(header)) {}

  Task<common::Result<std::pair<WebTransportResponse, std::shared_ptr<WebTransportSession>>>> Dial(
      std::string url) override {
    {
      std::lock_guard lock(rec_.mu);
      rec_.urls.push_back(url);
    }
    quic::EndpointConfig ec;
    ec.Runtime = &runtime_;
    ec.Address = "127.0.0.1:0";
    auto ep = quic::Endpoint::Listen(ec);
    if (!ep) co_return common::Fail(ep.error());
    ep_ = std::move(*ep);
    quic::DialConfig dc;
    dc.ALPN = {"h3"};
    dc.Pin = rec_.config.TLSConfig;
    auto conn = co_await ep_->Dial(address_, std::move(dc));
    if (!conn) co_return common::Fail(conn.error());
    WebTransportResponse resp;
    resp.StatusCode = 200;
    resp.Protocol = header_;
    resp.Body = std::make_shared<Body>(rec_);
    co_return std::make_pair(std::move(resp), std::make_shared<Session>(*conn, rec_));
  }
  Task<void> Stop() override {
    {
      std::lock_guard lock(rec_.mu);
      rec_.stopped = true;
    }
    if (ep_) co_await ep_->AsyncClose();
  }

 private:
  Record& rec_;
  common::Runtime& runtime_;
  std::string address_;
  std::optional<std::string> header_;
  std::unique_ptr<quic::Endpoint> ep_;
};

// Over WebTransport the path travels in the request, and the version in the
// "WT-Protocol" header, quoted or not; anything else is refused with
// nothing left open.
TEST_F(ClientTest, WebTransport) {
  struct Case {
    std::optional<std::string> header;
    std::string want;  // the version, or the error
  };
  const Case cases[] = {
      {"\"moqt-18\"", "moqt-18"},
      {"moqt-16", "moqt-16"},
      {"moqt-15", "missing negotiated MoQ version"},
      {std::nullopt, "missing negotiated MoQ version"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.header.value_or("(absent)"));
    Listen({"h3"});
    const bool ok = tc.want.starts_with("moqt-");
    // A refused session may end before the relay's side has taken it: the
    // relay runs only for the accepted ones.
    std::future<void> relay;
    if (ok) {
      relay = Relay([&](RelaySteps& r) -> Task<void> {
        co_await r.Setup(tc.want, tc.want == "moqt-16" ? "20 | 00 00" : "AF 00 | 00 00");
        co_await r.conn->Wait();
      });
    }

    FakeWebTransport::Record rec;
    Client c;
    Configure(c, "user:pass@");
    c.Transport = "webtransport";
    c.NewWebTransportDialer =
        [&](WebTransportDialerConfig config) -> common::Result<std::shared_ptr<WebTransportDialer>> {
      rec.config = config;
      return std::make_shared<FakeWebTransport>(rec, runtime_, server_->LocalAddr().String(), tc.header);
    };
    auto st = common::RunBlocking(runtime_, c.Initialize());
    {
      std::lock_guard lock(rec.mu);
      EXPECT_EQ(rec.urls, std::vector<std::string>{"https://" + server_->LocalAddr().String() + "/live/cam?a=1"});
      EXPECT_EQ(rec.config.ApplicationProtocols, DefaultClientProtocols());
      EXPECT_TRUE(rec.config.EnableDatagrams);
      EXPECT_EQ(rec.config.TLSConfig.value().Fingerprint, cert_->LeafFingerprint());
    }
    if (ok) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(c.Version(), tc.want);
      c.Close();
      relay.get();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), tc.want);
    }
    std::lock_guard lock(rec.mu);
    EXPECT_TRUE(rec.body_closed);
    EXPECT_TRUE(rec.session_closed);
    EXPECT_TRUE(rec.stopped);
    server_->Close();
  }
}

// The default WebTransport dialer against our HTTP/3 server playing a
// relay: the CONNECT offers the versions and carries the path, the server
// picks one in "WT-Protocol", and the session carries the setup of that
// draft (no path), a subscription and a subgroup. A server that names no
// version of ours is refused; either way, once the client closed, the
// session and its connection have ended and no socket stays open.
TEST(WebTransportClient, AgainstHTTP3Server) {
  common::Runtime runtime(2);
  std::mutex mu;
  std::optional<std::string> answer;  // the server's "WT-Protocol"; guarded by mu
  std::vector<std::string> requests;  // offered protocols and path; guarded by mu
  common::Channel<std::shared_ptr<httpp3::Session>> sessions(8);
  httpp::Router router;
  httpp3::Server server;
  router.Handle("CONNECT", "/*path", [&](httpp::Context& ctx) -> Task<void> {
    {
      std::lock_guard lock(mu);
      requests.push_back(ctx.Req.Header.Get("Wt-Available-Protocols") + " " + ctx.Req.RequestURI);
      if (answer) ctx.Writer.Header().Set("WT-Protocol", *answer);
    }
    auto session = server.Upgrade(ctx.Writer, ctx.Req);
    if (!session) {
      ADD_FAILURE() << session.error().Message();
      co_return;
    }
    sessions.TrySend(std::move(*session));
  });
  server.Runtime = &runtime;
  server.Address = "127.0.0.1:0";
  server.EnableWebTransport = true;
  server.Handler = router.AsHandler();
  ASSERT_TRUE(server.Initialize());

  struct Case {
    std::optional<std::string> answer;
    std::string want;  // the version, or the error
  };
  const Case cases[] = {
      {"\"moqt-18\"", "moqt-18"},
      {std::nullopt, "missing negotiated MoQ version"},
      {"\"moqt-15\"", "missing negotiated MoQ version"},
      {"\"moqt-18\"", "moqt-18"},
  };
  std::optional<size_t> files;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answer.value_or("(absent)"));
    {
      std::lock_guard lock(mu);
      answer = tc.answer;
      requests.clear();
    }
    const bool ok = tc.want.starts_with("moqt-");
    // The relay's side: takes the session, and for a version plays its
    // setup and answers a subscription with a subgroup of its own.
    std::optional<httpp3::CloseSession> peer_close;
    auto relay = common::asio::co_spawn(
        runtime.MakeStrand(),
        [&]() -> Task<void> {
          auto got = co_await sessions.Receive();
          EXPECT_TRUE(got);
          if (!got) co_return;
          std::shared_ptr<httpp3::Session> ses = *got;
          if (ok) {
            auto out = co_await ses->OpenUniStream();
            EXPECT_TRUE(out);
            if (out) co_await WriteHex(**out, "AF 00 | 00 00");  // SETUP, no options
            auto in = co_await ses->AcceptUniStream();
            EXPECT_TRUE(in);
            if (in) {
              auto all = co_await (*in)->ReadAll(1000);
              EXPECT_TRUE(all);
              if (all) {
                EXPECT_EQ(HexOf(*all), HexOf("AF 00 | 00 00"));
              }
            }
            auto s = co_await ses->AcceptStream();
            EXPECT_TRUE(s);
            if (s) {
              EXPECT_EQ(HexOf(co_await ReadMessageBytes(**s)), HexOf("03 | 00 0B | 01 | 00 | 07 636174616C6F67 | 00"));
              co_await WriteHex(**s, "04 | 00 02 | 05 | 00");  // SUBSCRIBE_OK, alias 5
            }
            const common::SharedBytes sg[] = {common::SharedBytes(Hex("70 | 05 | 07 | 00 | 03 AABBCC | 00 | 00 | 03"))};
            EXPECT_TRUE(ses->WriteUniStream(sg));
          }
          co_await ses->Wait();
          peer_close = ses->PeerClose();
          co_await ses->Connection()->Wait();
        },
        boost::asio::use_future);

    Client c;
    c.URL = *common::ParseURL("moqt://" + server.LocalAddr() + "/live/cam?a=1");
    c.TLSConfig = tls::MakeConfig(server.Certificate()->LeafFingerprint());
    c.Transport = "webtransport";
    c.Runtime = &runtime;
    // Failures are expectations: the relay runs on until the client closed.
    auto st = common::RunBlocking(runtime, c.Initialize());
    common::Signal received;
    std::vector<std::string> got;  // guarded by mu
    if (ok) {
      EXPECT_TRUE(st) << st.error().Message();
      EXPECT_EQ(c.Version(), tc.want);
      if (st) {
        EXPECT_EQ(c.RemoteAddr().String(), server.LocalAddr());
        st = common::RunBlocking(runtime, c.Subscribe("catalog", [&](const subgroup::SubGroup& sg) {
          std::lock_guard lock(mu);
          got.push_back(common::Sprintf("%d %d %s", sg.Header.TrackAlias, sg.Header.GroupID,
                                        HexOf(sg.Objects.at(0).Payload.View())));
          received.Set();
          return common::Ok();
        }));
        EXPECT_TRUE(st) << st.error().Message();
      }
      if (st) {
        received.WaitBlocking();
        std::lock_guard lock(mu);
        EXPECT_EQ(got, std::vector<std::string>{"5 7 aabbcc"});
      }
    } else {
      EXPECT_FALSE(st);
      if (!st) {
        EXPECT_EQ(st.error().Message(), tc.want);
      }
    }
    c.Close();
    relay.get();
    ASSERT_TRUE(peer_close);
    EXPECT_EQ(peer_close->Code, 0u);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(requests, std::vector<std::string>{"\"moqt-19\", \"moqt-18\", \"moqt-17\", \"moqt-16\" /live/cam?a=1"});
    }
    // The event loop makes its own descriptors on first use.
    if (!files) files = OpenFiles();
    EXPECT_EQ(OpenFiles(), *files);
  }
  server.Close();
}

// Close waits for a callback that is running, and returns once it did.
TEST_F(ClientTest, CloseWaitsForRunningCallbacks) {
  Listen({"moqt-19"});
  common::Signal connection_ended;
  auto relay = Relay([&](RelaySteps& r) -> Task<void> {
    co_await r.Setup("moqt-19", "AF 00 | 00 0F | 01 0D 2F6C6976652F63616D3F613D31");
    co_await r.Answer("03 | 00 0B | 01 | 00 | 07 636174616C6F67 | 00", "04 | 00 02 | 05 | 00");
    const common::SharedBytes sg[] = {common::SharedBytes(Hex("70 | 05 | 00 | 00 | 01 AA | 00 | 00 | 03"))};
    EXPECT_TRUE(r.conn->WriteUniStream(sg));
    co_await r.conn->Wait();
    connection_ended.Set();
  });

  Client c;
  Configure(c);
  ASSERT_TRUE(common::RunBlocking(runtime_, c.Initialize()));
  common::Signal entered;
  // The callback holds its pool thread, as a slow callback would.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> closed{false};
  std::atomic<bool> closed_before_return{false};
  ASSERT_TRUE(common::RunBlocking(runtime_, c.Subscribe("catalog", [&](const subgroup::SubGroup&) {
    entered.Set();
    released.wait();
    closed_before_return = closed.load();
    return common::Ok();
  })));
  entered.WaitBlocking();
  std::thread closer([&] {
    c.Close();
    closed = true;
  });
  // The connection is gone, but the callback still runs: Close waits.
  connection_ended.WaitBlocking();
  release.set_value();
  closer.join();
  EXPECT_FALSE(closed_before_return);
  relay.get();
}

// Connect, subscribe and close many times: no socket, task or memory stays
// behind (the sanitizer's leak check runs at exit).
TEST_F(ClientTest, CyclesLeaveNothing) {
  Listen({"moqt-17"});
  std::optional<size_t> files;
  for (int i = 0; i < 100; ++i) {
    auto relay = Relay([&](RelaySteps& r) -> Task<void> {
      co_await r.Setup("moqt-17", "AF 00 | 00 0F | 01 0D 2F6C6976652F63616D3F613D31");
      co_await r.Answer("03 | 00 0B | 01 | 00 | 07 636174616C6F67 | 00", "04 | 00 02 | 05 | 00");
      co_await r.conn->Wait();
    });
    Client c;
    Configure(c);
    ASSERT_TRUE(common::RunBlocking(runtime_, c.Initialize()));
    ASSERT_TRUE(
        common::RunBlocking(runtime_, c.Subscribe("catalog", [](const subgroup::SubGroup&) { return common::Ok(); })));
    c.Close();
    relay.get();
    // The event loop makes its own descriptors on first use.
    if (!files) files = OpenFiles();
  }
  EXPECT_EQ(OpenFiles(), *files);
}

using quic::testing::Child;

// ngtcp2's example server speaks HTTP/3 only: the native dial fails in the
// handshake, a wrong pin with the pinning text, and nothing stays open.
TEST_F(ClientTest, AgainstAnotherQUICServer) {
  const auto dir = std::filesystem::temp_directory_path() / ("moq_client_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto pem = tls::MakeSelfSigned(std::chrono::hours(24), std::array<uint8_t, 1>{7});
  ASSERT_TRUE(pem);
  std::ofstream(dir / "key.pem") << pem->Key;
  std::ofstream(dir / "cert.pem") << pem->Cert;
  auto cert = tls::Certificate::FromPEM(pem->Cert, pem->Key);
  ASSERT_TRUE(cert);
  const std::string fp = (*cert)->LeafFingerprint();
  const std::string port = std::to_string(testsupport::FreePort(SOCK_DGRAM));
  Child server({"gtlsserver", "-q", "127.0.0.1", port, (dir / "key.pem").string(), (dir / "cert.pem").string()});
  ASSERT_TRUE(server.Started());

  std::optional<size_t> files;
  struct Case {
    std::vector<std::string> protocols;
    std::string fingerprint;
    std::string want;
  };
  const Case cases[] = {
      {{}, fp, "crypto error 0x178 (remote): tls: No supported application protocol could be negotiated"},
      // Offered a protocol the server speaks, the handshake reaches the pin.
      {{"h3"},
       std::string(64, 'b'),
       "source fingerprint does not match: expected " + std::string(64, 'b') + ", got " + fp},
  };
  for (const auto& tc : cases) {
    Client c;
    c.URL = *common::ParseURL("moqt://127.0.0.1:" + port + "/live/cam");
    c.TLSConfig = tls::MakeConfig(tc.fingerprint);
    c.ClientProtocols = tc.protocols;
    c.Runtime = &runtime_;
    // The Initial is sent again until the server is up.
    auto st = common::RunBlocking(runtime_, c.Initialize());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), tc.want);
    c.Close();
    // The event loop makes its own descriptors on first use.
    if (!files) files = OpenFiles();
    EXPECT_EQ(OpenFiles(), *files);
  }
  std::filesystem::remove_all(dir);
}

TEST(QUICAddress, PortDefaultsTo443) {
  const std::pair<std::string, std::string> cases[] = {
      {"moqt://relay.example/live", "relay.example:443"},
      {"moqt://relay.example:4443/live", "relay.example:4443"},
      {"moqt://[::1]:4443/live", "[::1]:4443"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(QUICAddress(*common::ParseURL(url)), want) << url;
}

TEST(EncodeAuthorization, OnlyWithUserAndPassword) {
  EXPECT_FALSE(EncodeAuthorization(std::nullopt));
  EXPECT_FALSE(EncodeAuthorization(common::Userinfo{"user", "", false}));
  EXPECT_FALSE(EncodeAuthorization(common::Userinfo{"", "pass", true}));
  auto t = EncodeAuthorization(common::Userinfo{"user", "pass", true});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->AliasType, 3u);
  EXPECT_EQ(t->TokenType, 1u);
  EXPECT_EQ(std::string(t->TokenValue.begin(), t->TokenValue.end()), "Basic dXNlcjpwYXNz");
}

}  // namespace
}  // namespace velm::protocols::moq
