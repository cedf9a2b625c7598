/*
 * Checks the server side of an RTMP connection by playing short client scripts against it. Most
 * tests go through RunPair, which joins a Peer and a ServerConn by an in-memory pipe and runs both
 * scripts as coroutines on one thread. When the server script ends, its end of the pipe is closed,
 * and that is what lets the client's read loops finish. The challenge store and the response hash
 * are also tested directly, without a connection, and the deadline test uses a loopback TCP
 * socket.
 */
#include "rtmplib/server_conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "common/test_util.hpp"
#include "rtmplib/handshake/handshake_driver.hpp"
#include "rtmplib/netconn/pipe.hpp"
#include "rtmplib/netconn/tcp_stream.hpp"
#include "rtmplib/test_support.hpp"

namespace marvoth {
namespace {

using common::testing::ErrorOf;
using namespace message;

// The client side of a test: handshake, then records both ways.
struct Peer {
  netconn::Stream& s;
  // The order of these members matters: rw is built on counted, and counted on s and counters, so
  // destruction in reverse order takes down the user before what it uses.
  bytecounter::ReadWriter counters;
  std::unique_ptr<bytecounter::Stream> counted;
  std::unique_ptr<ReadWriter> rw;

  explicit Peer(netconn::Stream& st) : s(st) {}

  // Must succeed before rw is used, as rw is null until the handshake is over. The handshake
  // already runs through the counting stream, so its bytes enter the counters that the message
  // layer shares.
  common::Task<common::Status> Start(bool encrypted = false) {
    counted = std::make_unique<bytecounter::Stream>(s, counters);
    auto keys = co_await handshake::DoClient(*counted, encrypted, false);
    if (!keys) co_return common::Fail(keys.error());
    // Keys are present only after an encrypted handshake. This peer has no RC4 layer, so it stops
    // here instead of sending plain records to a server that expects encrypted ones.
    if (!keys->In.empty()) co_return common::Fail("encrypted peers are tested elsewhere");
    rw = std::make_unique<ReadWriter>(*counted, counters, false);
    co_return common::Ok();
  }

  // The next command, other messages skipped.
  common::Task<common::Result<CommandAMF0>> Command() {
    while (true) {
      auto m = co_await rw->Read();
      if (!m) co_return common::Fail(m.error());
      // Returns a copy, since m dies at the end of this pass. The loop ends without a command only
      // when the read fails, for instance because the server end was closed.
      if (auto* c = std::get_if<CommandAMF0>(&*m)) co_return *c;
    }
  }
};

amf0::Object ConnectObject(const char* tcUrl) {
  return amf0::Object{{"app", "app"}, {"flashVer", "FMLE/3.0"}, {"tcUrl", tcUrl}, {"objectEncoding", 0.0}};
}

// The defaults suit commands on the connection itself. "publish" and "play" pass chunk stream 4
// and message stream 0x01000000 instead: that is stream 1 with its four bytes in big-endian order,
// as RTMP sends this field least significant byte first.
CommandAMF0 Cmd(const std::string& name, int64_t id, amf0::Data args, uint8_t cs = 3, uint32_t msid = 0) {
  return CommandAMF0{cs, msid, name, id, std::move(args)};
}

// Runs a client script against a server script over a pipe.
void RunPair(const std::function<common::Task<void>(Peer&)>& client,
         const std::function<common::Task<void>(ServerConn&)>& server) {
  // Declared first so that it outlives the pipe, the peer and the connection, which all depend on
  // its executor.
  boost::asio::io_context io;
  // Named, not bound: lambdas below capture them.
  auto pipe = netconn::MakePipe(io.get_executor());
  auto& a = pipe.first;
  auto& b = pipe.second;
  Peer peer(*a);
  ServerConn conn(*b);
  testing::RunTasks(io, {
                            [&]() -> common::Task<void> {
                              EXPECT_TRUE(co_await peer.Start());
                              co_await client(peer);
                            },
                            [&]() -> common::Task<void> {
                              co_await server(conn);
                              // Closing the server's end fails the client's pending read. Without
                              // it a client script that reads until an error would wait forever,
                              // and RunTasks would not return.
                              b->Close();
                            },
                        });
}

// A full publishing session: the client sends everything up front, then sorts what comes back into
// commands and other messages until the pipe closes. The two lists keep the order within each
// kind, not between the kinds.
TEST(ServerConn, PublishFlow) {
  std::vector<CommandAMF0> answers;
  std::vector<Message> controls;
  RunPair(
      [&](Peer& p) -> common::Task<void> {
        // Messages before "connect" are skipped.
        const Message early = SetChunkSize{4096};
        EXPECT_TRUE(co_await p.rw->Write(early));
        const Message connect = Cmd("connect", 1, {ConnectObject("rtmp://h/app")});
        EXPECT_TRUE(co_await p.rw->Write(connect));
        // "releaseStream" and "FCPublish" get no answer. That is why four answers are expected
        // below: one for "connect", two for "createStream" and one for "publish".
        for (const char* name : {"releaseStream", "FCPublish", "createStream", "createStream"}) {
          const Message c = Cmd(name, 2, {amf0::Null{}, "cam"});
          EXPECT_TRUE(co_await p.rw->Write(c));
        }
        const Message publish = Cmd("publish", 5, {amf0::Null{}, "cam?user=u&pass=p", "live"}, 4, 0x01000000);
        EXPECT_TRUE(co_await p.rw->Write(publish));
        while (true) {
          auto m = co_await p.rw->Read();
          if (!m) break;
          if (auto* c = std::get_if<CommandAMF0>(&*m)) {
            answers.push_back(*c);
          } else {
            controls.push_back(*m);
          }
        }
      },
      [&](ServerConn& c) -> common::Task<void> {
        EXPECT_TRUE(co_await c.Initialize());
        EXPECT_EQ(c.FlashVer, "FMLE/3.0");
        EXPECT_TRUE(co_await c.AcceptConn());
        EXPECT_TRUE(c.Publish);
        EXPECT_EQ(c.URL.Path, "/app/cam");
        EXPECT_EQ(c.URL.RawQuery, "user=u&pass=p");
        EXPECT_EQ(c.URL.Host, "h");
        // AcceptConn only learns what the client wants. The publish stays undecided until
        // AcceptAction or RejectAction, and this flag is what Writer::Initialize looks at to tell
        // whether it still has to accept.
        EXPECT_FALSE(c.ActionAccepted());
        EXPECT_TRUE(co_await c.AcceptAction());
        EXPECT_TRUE(c.ActionAccepted());
      });
  ASSERT_EQ(controls.size(), 3u);
  EXPECT_EQ(std::get<SetWindowAckSize>(controls[0]).Value, 2500000u);
  EXPECT_EQ(std::get<SetPeerBandwidth>(controls[1]), (SetPeerBandwidth{2500000, 2}));
  EXPECT_EQ(std::get<SetChunkSize>(controls[2]).Value, 65536u);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].Name, "_result");
  EXPECT_EQ(answers[0].CommandID, 1);
  EXPECT_EQ(answers[0].ChunkStreamID, 3);
  EXPECT_EQ(answers[0].Arguments,
            (amf0::Data{amf0::Object{{"fmsVer", "LNX 9,0,124,2"}, {"capabilities", 31.0}},
                        amf0::Object{{"level", "status"},
                                     {"code", "NetConnection.Connect.Success"},
                                     {"description", "Connection succeeded."},
                                     {"objectEncoding", 0.0}}}));
  // Two createStream: both get stream 1.
  EXPECT_EQ(answers[1].Arguments, (amf0::Data{amf0::Null{}, 1.0}));
  EXPECT_EQ(answers[2].Arguments, (amf0::Data{amf0::Null{}, 1.0}));
  EXPECT_EQ(answers[3].Name, "onStatus");
  // The status goes out on chunk stream 5 although "publish" came in on 4, while the message
  // stream and the command number are those of the request.
  EXPECT_EQ(answers[3].ChunkStreamID, 5);
  EXPECT_EQ(answers[3].MessageStreamID, 0x01000000u);
  EXPECT_EQ(answers[3].CommandID, 5);
  EXPECT_EQ(answers[3].Arguments,
            (amf0::Data{amf0::Null{}, amf0::Object{{"level", "status"},
                                                   {"code", "NetStream.Publish.Start"},
                                                   {"description", "publish start"}}}));
}

// Runs the same "play" twice, once accepted and once refused, and records the notifications in the
// order they arrive. The client skips "createStream", so this also shows that "play" is taken
// without it.
TEST(ServerConn, PlayAcceptedAndRejected) {
  for (const bool accept : {true, false}) {
    std::vector<std::string> got;
    RunPair(
        [&](Peer& p) -> common::Task<void> {
          const Message connect = Cmd("connect", 1, {ConnectObject("rtmp://h/app")});
          EXPECT_TRUE(co_await p.rw->Write(connect));
          const Message play = Cmd("play", 3, {amf0::Null{}, "cam"}, 4, 0x01000000);
          EXPECT_TRUE(co_await p.rw->Write(play));
          while (true) {
            auto m = co_await p.rw->Read();
            if (!m) break;
            if (auto* c = std::get_if<CommandAMF0>(&*m); c != nullptr && c->Name == "onStatus") {
              // Arguments[0] is the null that stands where a command object would be; the status
              // object comes second.
              const auto* o = std::get_if<amf0::Object>(&c->Arguments[1]);
              got.push_back(std::string(*o->GetString("level")) + " " + std::string(*o->GetString("code")));
            } else if (std::holds_alternative<UserControlStreamIsRecorded>(*m)) {
              got.push_back("recorded");
            } else if (std::holds_alternative<UserControlStreamBegin>(*m)) {
              got.push_back("begin");
            }
          }
        },
        [&](ServerConn& c) -> common::Task<void> {
          EXPECT_TRUE(co_await c.Initialize());
          EXPECT_TRUE(co_await c.AcceptConn());
          EXPECT_FALSE(c.Publish);
          // (g++ 12 runs both co_await operands of a conditional: one
          // statement each.)
          if (accept) {
            EXPECT_TRUE(co_await c.AcceptAction());
          } else {
            EXPECT_TRUE(co_await c.RejectAction());
          }
        });
    if (accept) {
      // An acceptance is six messages in a fixed order: two user control messages, then four
      // statuses. A refusal is a single status of level "error".
      EXPECT_EQ(got, (std::vector<std::string>{"recorded", "begin", "status NetStream.Play.Reset",
                                               "status NetStream.Play.Start", "status NetStream.Data.Start",
                                               "status NetStream.Play.PublishNotify"}));
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{"error NetStream.Play.Failed"}));
    }
  }
}

// Initialize looks at the first command and accepts or refuses it. An empty err means success, and
// tcUrl is compared only then.
TEST(ServerConn, InitializeCases) {
  struct Case {
    const char* name;
    CommandAMF0 first;
    const char* err;
    std::string tcUrl;
  };
  // Accepted: the key in lower case, a URL in single quotes (which are stripped), and an ECMA
  // array in place of an object. Refused: another command first, a missing tcUrl, an app that is
  // not a string, and a null argument. The error text carries the whole command, so these cases
  // also pin down how commands are printed.
  const std::vector<Case> cases = {
      {"releaseStream first", Cmd("releaseStream", 2, {amf0::Null{}, "cam"}),
       "unexpected command: &{ChunkStreamID:3 MessageStreamID:0 Name:releaseStream CommandID:2 Arguments:[<nil> "
       "cam]}",
       ""},
      {"tcurl in lower case", Cmd("connect", 1, {amf0::Object{{"app", "a"}, {"tcurl", "rtmp://h/a"}}}), "",
       "rtmp://h/a"},
      {"quoted tcUrl", Cmd("connect", 1, {amf0::Object{{"app", "a"}, {"tcUrl", "'rtmp://h/app'"}}}), "",
       "rtmp://h/app"},
      {"no tcUrl", Cmd("connect", 1, {amf0::Object{{"app", "a"}}}),
       "invalid connect command: &{ChunkStreamID:3 MessageStreamID:0 Name:connect CommandID:1 Arguments:[[{app a}]]}",
       ""},
      {"number as app", Cmd("connect", 1, {amf0::Object{{"app", 1.0}, {"tcUrl", "rtmp://h/a"}}}),
       "invalid connect command: &{ChunkStreamID:3 MessageStreamID:0 Name:connect CommandID:1 Arguments:[[{app 1} "
       "{tcUrl rtmp://h/a}]]}",
       ""},
      {"ECMA array", Cmd("connect", 1, {amf0::ECMAArray{{"app", "a"}, {"tcUrl", "rtmp://h/a"}}}), "", "rtmp://h/a"},
      {"null argument", Cmd("connect", 1, {amf0::Null{}}),
       "invalid connect command: &{ChunkStreamID:3 MessageStreamID:0 Name:connect CommandID:1 Arguments:[<nil>]}",
       ""},
  };
  for (const auto& c : cases) {
    common::Status result = common::Ok();
    std::string tcUrl;
    RunPair(
        [&](Peer& p) -> common::Task<void> {
          const Message m = c.first;
          (void)co_await p.rw->Write(m);
        },
        [&](ServerConn& conn) -> common::Task<void> {
          // The result leaves through a captured variable, because RunPair's scripts return
          // nothing.
          result = co_await conn.Initialize();
          tcUrl = conn.TCURL();
        });
    EXPECT_EQ(ErrorOf(result), c.err) << c.name;
    if (result) {
      EXPECT_EQ(tcUrl, c.tcUrl) << c.name;
    }
  }
}

// Follows the tcUrl and the stream name into the final URL, or into the error when the name is not
// a string.
TEST(ServerConn, ActionURLs) {
  struct Case {
    std::string tcUrl;
    // A generic AMF0 value rather than a string, so that a case can send a number or a null as the
    // stream name.
    amf0::Value stream;
    const char* command;
    std::string url;  // or the error
  };
  const std::vector<Case> cases = {
      {"rtmp://h/app", "cam?user=u&pass=p", "publish", "rtmp://h/app/cam?user=u&pass=p"},
      {"rtmp://h/app", "", "publish", "rtmp://h/app"},
      {"rtmp://h/app", "?key=1", "play", "rtmp://h/app"},
      {"rtmp://h/app?authmod=adobe&user=u&challenge=c&response=r&x=1", "cam", "publish", "rtmp://h/app?x=1/cam"},
      {"rtmp://h/app?authmod=adobe&user=u&challenge=c&response=r", "", "play", "rtmp://h/app"},
      {"rtmp://h/app", 1.0, "publish", "invalid publish command arguments"},
      {"rtmp://h/app", amf0::Null{}, "play", "invalid play command arguments"},
  };
  for (const auto& c : cases) {
    std::string got;
    RunPair(
        [&](Peer& p) -> common::Task<void> {
          const Message connect = Cmd("connect", 1, {ConnectObject(c.tcUrl.c_str())});
          (void)co_await p.rw->Write(connect);
          const Message action = Cmd(c.command, 2, {amf0::Null{}, c.stream});
          (void)co_await p.rw->Write(action);
          // Takes in the server's answers until RunPair closes the pipe; their content does not
          // matter here.
          while (co_await p.rw->Read()) {
          }
        },
        [&](ServerConn& conn) -> common::Task<void> {
          EXPECT_TRUE(co_await conn.Initialize());
          auto ok = co_await conn.AcceptConn();
          got = ok ? conn.URL.String() : ok.error().String();
        });
    EXPECT_EQ(got, c.url) << c.tcUrl;
  }
}

// The Adobe exchange, as ffmpeg's client runs it, over three connections.
TEST(ServerConn, AdobeAuthentication) {
  // The store reads this variable through the lambda, so the test moves time by adding to it and
  // never sleeps.
  AdobeChallenges::Clock::time_point now{};
  AdobeChallenges store([&] { return now; });

  // One connection: connect with the tcUrl, then CheckCredentials; the
  // description of the refusal, or "" when accepted.
  const auto attempt = [&](const std::string& tcUrl, const char* pass = "p") {
    std::string description;
    common::Status result = common::Ok();
    RunPair(
        [&](Peer& p) -> common::Task<void> {
          const Message connect = Cmd("connect", 1, {ConnectObject(tcUrl.c_str())});
          (void)co_await p.rw->Write(connect);
          // An accepted attempt sends no command, so this read ends with the closed pipe and
          // description stays empty.
          auto c = co_await p.Command();
          if (c && c->Name == "_error") {
            description = *std::get<amf0::Object>(c->Arguments[1]).GetString("description");
            EXPECT_EQ(std::get<amf0::Object>(c->Arguments[1]).GetString("code"), "NetConnection.Connect.Rejected");
          }
        },
        [&](ServerConn& conn) -> common::Task<void> {
          // Has to be set before CheckCredentials. All attempts share this store, because a
          // challenge issued on one connection is answered on the next.
          conn.Challenges = &store;
          EXPECT_TRUE(co_await conn.Initialize());
          result = co_await conn.CheckCredentials("u", pass);
        });
    return std::make_pair(ErrorOf(result), description);
  };

  // First step: a tcUrl without authentication keys is told which method to use.
  auto [err, desc] = attempt("rtmp://h/app");
  EXPECT_EQ(err, "need auth");
  EXPECT_EQ(desc, "code=403 need auth; authmod=adobe");

  // An empty user counts as none. Only the error is checked, as no refusal is sent to the client
  // in this case.
  std::tie(err, desc) = attempt("rtmp://h/app?authmod=adobe&user=");
  EXPECT_EQ(err, "user not provided");

  std::tie(err, desc) = attempt("rtmp://h/app?authmod=adobe&user=u");
  EXPECT_EQ(err, "need auth 2");
  const auto q = queryDecode(desc.substr(std::string("authmod=adobe ?").size()));
  // rfind with position 0 finds a match only at the very start, so this is a "starts with" test.
  ASSERT_EQ(desc.rfind("authmod=adobe ?reason=needauth&user=u&salt=", 0), 0u) << desc;
  EXPECT_EQ(q.at("salt").size(), 8u);
  EXPECT_EQ(q.at("challenge").size(), 13u);

  const std::string client = "0123456789abcdef0123456789abcdef";
  const auto withResponse = [&](const std::string& pass) {
    // Computes what a real client would send. The opaque value is empty, so the server's challenge
    // goes into the hash.
    return "rtmp://h/app?authmod=adobe&user=u&challenge=" + client + "&response=" +
           authResponse("u", pass, q.at("salt"), "", q.at("challenge"), client);
  };
  // A wrong password fails and uses nothing up...
  std::tie(err, desc) = attempt(withResponse("wrong"));
  EXPECT_EQ(err, "authentication failed");
  EXPECT_EQ(desc, "authmod=adobe ?reason=authfailed");
  // ... the right one passes once; sent again, it is refused.
  std::tie(err, desc) = attempt(withResponse("p"));
  EXPECT_EQ(err, "");
  std::tie(err, desc) = attempt(withResponse("p"));
  EXPECT_EQ(err, "authentication failed");

  // A challenge expires.
  std::tie(err, desc) = attempt("rtmp://h/app?authmod=adobe&user=u");
  const auto q2 = queryDecode(desc.substr(std::string("authmod=adobe ?").size()));
  // Moves the clock by exactly the expiry of 60 seconds: a challenge whose age equals the limit is
  // already too old, even with the right password.
  now += AdobeChallenges::expiry;
  std::tie(err, desc) = attempt("rtmp://h/app?authmod=adobe&user=u&challenge=" + client + "&response=" +
                                authResponse("u", "p", q2.at("salt"), "", q2.at("challenge"), client));
  EXPECT_EQ(err, "authentication failed");
}

TEST(ServerConn, ChallengesAreBounded) {
  AdobeChallenges store;
  std::vector<AdobeChallenges::Issued> issued;
  // Ten challenges for one user against a limit of eight: those at index 0 and 1 are pushed out,
  // and 2 to 9 remain.
  for (size_t i = 0; i < AdobeChallenges::maxPerUser + 2; ++i) issued.push_back(store.Issue("u"));
  const std::string client = "c";
  // The oldest two were dropped; the others work once each.
  for (size_t i = 0; i < issued.size(); ++i) {
    const auto r = authResponse("u", "p", issued[i].Salt, "", issued[i].Challenge, client);
    EXPECT_EQ(store.Consume("u", "p", client, r), i >= 2) << i;
    // False for every index: the first two were dropped, and the others were used up by the line
    // above.
    EXPECT_FALSE(store.Consume("u", "p", client, r)) << i;
  }
  EXPECT_NE(issued[0].Salt + issued[0].Challenge, issued[1].Salt + issued[1].Challenge);
}

TEST(ServerConn, AuthResponse) {
  // base64(md5(base64(md5("u" + "salt" + "p")) + "chal" + "cc")), and the
  // opaque value in place of the challenge when given.
  EXPECT_EQ(authResponse("u", "p", "salt", "", "chal", "cc"), authResponse("u", "p", "salt", "chal", "other", "cc"));
  EXPECT_NE(authResponse("u", "p", "salt", "", "chal", "cc"), authResponse("u", "q", "salt", "", "chal", "cc"));
  // An MD5 digest has 16 bytes, and base64 turns each started group of 3 bytes into 4 characters:
  // 6 groups make 24, padding included.
  EXPECT_EQ(authResponse("u", "p", "salt", "", "chal", "cc").size(), 24u);
}

// A socket deadline bounds the connection's reads: a peer that never sends
// ends Initialize with "i/o timeout".
TEST(ServerConn, ReadDeadline) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, so parallel test runs do not collide.
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket client(io);
  // The blocking connect returns before accept is called, because the system completes the
  // connection in the listening socket's backlog.
  client.connect(acc.local_endpoint());
  netconn::TCPStream s(acc.accept());
  // Set on the stream, not on the connection, which has no deadlines of its own. The client stays
  // open and silent, so only the deadline can end the handshake's first read.
  s.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  ServerConn c(s);
  common::Status result = common::Ok();
  testing::RunTasks(io, {[&]() -> common::Task<void> { result = co_await c.Initialize(); }});
  EXPECT_EQ(ErrorOf(result), "i/o timeout");
}

}  // namespace
}  // namespace marvoth
