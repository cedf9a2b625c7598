#include "webrtclib/transport/tcp_mux.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "common/actor.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "webrtclib/transport/tcp_test_client.hpp"

namespace webrtclib::transport {
namespace {

using namespace std::chrono_literals;
using common::testing::Collected;
using common::testing::Eventually;
using testing::Client;
using testing::Request;

class TCPMuxTest : public ::testing::Test {
 protected:
  common::ManualClock clock;
  common::Runtime runtime{2};
  common::Actor owner{runtime};
  std::unique_ptr<TCPMux> mux;
  const ice::Credentials a{"ufragAufragAufragA", "passwordApasswordApasswordA"};
  const ice::Credentials b{"ufragBufragBufragB", "passwordBpasswordBpasswordB"};
  Collected<std::shared_ptr<TCPHandover>> to_a;
  Collected<std::shared_ptr<TCPHandover>> to_b;
  std::shared_ptr<TCPEndpoint> ep_a;
  std::shared_ptr<TCPEndpoint> ep_b;

  void Listen(TCPMuxConfig config) {
    config.Clock = &clock;
    auto m = TCPMux::Listen(owner.GetStrand(), *Address::Parse("127.0.0.1", 0), config);
    ASSERT_TRUE(m) << m.error().Message();
    mux = std::move(*m);
    ep_a = mux->Attach(a, [this](TCPHandover h) { to_a.Add(std::make_shared<TCPHandover>(std::move(h))); });
    ep_b = mux->Attach(b, [this](TCPHandover h) { to_b.Add(std::make_shared<TCPHandover>(std::move(h))); });
  }
  void TearDown() override {
    if (ep_a) ep_a->Detach();
    if (ep_b) ep_b->Detach();
    if (mux) mux->Close();
    owner.Close();
  }
  uint16_t Port() const { return mux->LocalAddress().Port; }
};

// The first request names the agent: the connection goes to it with what
// was read so far, however the bytes were cut; the other agent gets nothing.
TEST_F(TCPMuxTest, HandsAConnectionToTheAgentItsFirstRequestNames) {
  Listen({});
  Client c(Port());
  ASSERT_TRUE(c.Connected());
  const auto frame = Request(b.Ufrag + ":peer", b.Pwd);
  const common::Bytes tail = {0, 3, 0x80, 1, 2};  // a second frame, right behind
  ASSERT_TRUE(c.Write(common::ByteView(frame).first(7)));
  ASSERT_TRUE(c.Write(common::ByteView(frame).subspan(7)));
  ASSERT_TRUE(c.Write(tail));
  auto got = to_b.WaitFor(1).at(0);
  // The hand-over carries at least the first frame, as it came.
  ASSERT_GE(got->Buffered.size(), frame.size());
  EXPECT_TRUE(std::equal(frame.begin(), frame.end(), got->Buffered.begin()));
  EXPECT_EQ(got->Remote.Port, c.LocalPort());
  EXPECT_EQ(got->Local.Port, Port());
  EXPECT_TRUE(to_a.Now().empty());
  EXPECT_EQ(mux->Stats().Matched, 1u);

  // The socket is the agent's now: what it writes reaches the client.
  const uint8_t hello[] = {0, 2, 'h', 'i'};
  ASSERT_EQ(::send(got->FD, hello, sizeof hello, MSG_NOSIGNAL), ssize_t(sizeof hello));
  EXPECT_EQ(c.Read(4), common::Bytes(hello, hello + 4));
}

// Whatever names no agent is closed alone: a connection handed over before
// stays open.
TEST_F(TCPMuxTest, ClosesWhatNamesNoAgent) {
  Listen({});
  Client good(Port());
  ASSERT_TRUE(good.Write(Request(a.Ufrag + ":peer", a.Pwd)));
  auto kept = to_a.WaitFor(1).at(0);

  struct Case {
    const char* name;
    common::Bytes first;
  };
  const std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  common::Bytes not_stun(2 + 40, 0x41);
  not_stun[0] = 0;
  not_stun[1] = 40;
  stun::Builder no_integrity(stun::MethodBinding, stun::Class::Request, stun::NewTransactionID());
  no_integrity.AddString(stun::AttrUsername, a.Ufrag + ":peer");
  const std::vector<Case> cases = {
      {"HTTP text: its length field is too long for a first frame", {http.begin(), http.end()}},
      {"a frame that is no STUN message", not_stun},
      {"a request without integrity", ice::Frame(no_integrity.Take())},
      {"an unknown ufrag", Request("nobody:peer", a.Pwd)},
      {"a wrong integrity", Request(a.Ufrag + ":peer", "not the password at all")},
      {"a frame too short for a STUN header", common::Bytes{0, 4, 1, 2, 3, 4}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(Port());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Write(k.first));
    EXPECT_TRUE(c.WaitClosed());
  }
  const auto s = mux->Stats();
  EXPECT_EQ(s.Garbage, 4u);
  EXPECT_EQ(s.UnknownUfrag, 1u);
  EXPECT_EQ(s.BadIntegrity, 1u);
  EXPECT_EQ(s.Matched, 1u);
  EXPECT_TRUE(to_b.Now().empty());
  EXPECT_EQ(to_a.Now().size(), 1u);

  const uint8_t still[] = {0, 1, 's'};
  ASSERT_EQ(::send(kept->FD, still, sizeof still, MSG_NOSIGNAL), ssize_t(sizeof still));
  EXPECT_EQ(good.Read(3), common::Bytes(still, still + 3));
}

// A connection that sends nothing whole in time is closed when its time is
// up, not before; one that sent half a frame too.
TEST_F(TCPMuxTest, ClosesSilentConnections) {
  Listen({.FirstFrameTimeout = 5s});
  Client silent(Port());
  Client half(Port());
  ASSERT_TRUE(half.Write(common::ByteView(Request(a.Ufrag + ":peer", a.Pwd)).first(10)));
  ASSERT_EQ(clock.AwaitArmed(2), 2u);
  EXPECT_EQ(clock.Advance(4900ms), 0u);
  EXPECT_EQ(clock.Advance(100ms), 2u);
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_TRUE(half.WaitClosed());
  EXPECT_TRUE(Eventually([&] { return mux->Stats().Silent == 2; }));
  EXPECT_TRUE(to_a.Now().empty());
}

// At most MaxPending connections wait for their first frame: the ones
// beyond are closed at once, and a slot that frees takes a new one.
TEST_F(TCPMuxTest, CapsConnectionsWaitingForTheirFirstFrame) {
  Listen({.MaxPending = 2});
  Client one(Port());
  Client two(Port());
  ASSERT_EQ(clock.AwaitArmed(2), 2u);
  Client three(Port());
  EXPECT_TRUE(three.WaitClosed());
  EXPECT_EQ(mux->Stats().Refused, 1u);

  ASSERT_TRUE(one.Write(Request(b.Ufrag + ":peer", b.Pwd)));
  ASSERT_EQ(to_b.WaitFor(1).size(), 1u);
  Client four(Port());
  ASSERT_TRUE(four.Write(Request(a.Ufrag + ":peer", a.Pwd)));
  EXPECT_EQ(to_a.WaitFor(1).size(), 1u);
  EXPECT_EQ(mux->Stats().Refused, 1u);
}

// A detached agent's ufrag names nobody any more.
TEST_F(TCPMuxTest, ForgetsDetachedAgents) {
  Listen({});
  ep_b->Detach();
  Client c(Port());
  ASSERT_TRUE(c.Write(Request(b.Ufrag + ":peer", b.Pwd)));
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(mux->Stats().UnknownUfrag, 1u);
  EXPECT_TRUE(to_b.Now().empty());
}

}  // namespace
}  // namespace webrtclib::transport
