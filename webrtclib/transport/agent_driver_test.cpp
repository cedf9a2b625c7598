#include "webrtclib/transport/agent_driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/runtime.hpp"
#include "common/test_util.hpp"

namespace webrtclib::transport {
namespace {

using namespace std::chrono_literals;
using common::testing::Collected;
using common::testing::Eventually;

const Address kLoopback = *Address::Parse("127.0.0.1", 0);

// One side: a strand of its own, an agent driver on it, and what its
// callbacks reported.
class Side {
 public:
  Side(common::Runtime& runtime, common::Clock& clock, Net& net, UDPMux* mux, ice::Role role)
      : owner_(runtime), driver_(owner_.GetStrand(), Settings(clock, net, mux, role)) {
    driver_.OnLocalCandidate = [this](const ice::Candidate& c) { candidates.Add(c); };
    driver_.OnStateChange = [this](ice::ConnectionState s) { states.Add(s); };
    driver_.OnData = [this](common::ByteView d) { data.Add(std::string(common::AsString(d))); };
  }
  ~Side() {
    driver_.Close();
    owner_.Close();
  }

  static AgentDriver::Settings Settings(common::Clock& clock, Net& net, UDPMux* mux, ice::Role role) {
    AgentDriver::Settings s;
    s.Role = role;
    s.Net = &net;
    s.Mux = mux;
    s.Clock = &clock;
    s.HostAddresses = {kLoopback};
    return s;
  }

  // Runs `fn(driver)` on the strand.
  template <typename F>
  auto On(F fn) {
    return owner_.CallBlocking([this, &fn] { return fn(driver_); });
  }

  void Start() {
    ASSERT_TRUE(On([](AgentDriver& d) { return d.Start(); }));
  }
  ice::Credentials Credentials() {
    return *On([](AgentDriver& d) { return d.LocalCredentials(); });
  }
  ice::Stats Stats() {
    return *On([](AgentDriver& d) { return d.AgentStats(); });
  }
  ice::ConnectionState State() {
    return *On([](AgentDriver& d) { return d.State(); });
  }

  bool Send(std::string_view text) {
    const common::ByteView d = common::AsBytes(text);
    return driver_.Send({&d, 1});
  }
  bool WaitState(ice::ConnectionState s) {
    return Eventually([&] {
      auto all = states.Now();
      return !all.empty() && all.back() == s;
    });
  }

  Collected<ice::Candidate> candidates;
  Collected<ice::ConnectionState> states;
  Collected<std::string> data;

 private:
  common::Actor owner_;
  AgentDriver driver_;
};

// Hands each side the other's credentials and the candidates announced so far.
void Signal(Side& a, Side& b) {
  auto ca = a.Credentials();
  auto cb = b.Credentials();
  ASSERT_TRUE(a.On([&](AgentDriver& d) { return d.SetRemoteCredentials(cb); }));
  ASSERT_TRUE(b.On([&](AgentDriver& d) { return d.SetRemoteCredentials(ca); }));
  for (const auto& c : b.candidates.Now()) {
    ASSERT_TRUE(a.On([&](AgentDriver& d) { return d.AddRemoteCandidate(c); }));
  }
  for (const auto& c : a.candidates.Now()) {
    ASSERT_TRUE(b.On([&](AgentDriver& d) { return d.AddRemoteCandidate(c); }));
  }
}

// Both consent checks of each side answered: nothing is on its way.
bool Settled(Side& s) {
  const auto st = s.Stats();
  return st.ConsentSent == st.ConsentAnswered;
}

class AgentDriverTest : public ::testing::Test {
 protected:
  common::ManualClock clock;
  common::Runtime runtime{2};
  SystemNet net;
  std::unique_ptr<UDPMux> mux;
  common::Actor mux_owner{runtime};

  void SetUp() override {
    auto m = UDPMux::Listen(mux_owner.GetStrand(), net, kLoopback);
    ASSERT_TRUE(m) << m.error().Message();
    mux = std::move(*m);
  }
  void TearDown() override {
    mux->Close();
    mux_owner.Close();
  }
};

// A client agent with a socket of its own reaches a server agent on the
// shared socket, and data goes both ways.
TEST_F(AgentDriverTest, ClientReachesServerOnTheSharedSocket) {
  Side server(runtime, clock, net, mux.get(), ice::Role::Controlled);
  Side client(runtime, clock, net, nullptr, ice::Role::Controlling);
  server.Start();
  client.Start();
  ASSERT_EQ(server.candidates.Now().size(), 1u);
  EXPECT_EQ(server.candidates.Now()[0].Addr.Port, mux->LocalAddress().Port);
  EXPECT_NE(client.candidates.Now()[0].Addr.Port, mux->LocalAddress().Port);
  Signal(client, server);
  ASSERT_TRUE(client.WaitState(ice::ConnectionState::Connected));
  ASSERT_TRUE(server.WaitState(ice::ConnectionState::Connected));
  EXPECT_TRUE(
      client.Send("\x80"
                  "to the server"));
  EXPECT_TRUE(
      server.Send("\x80"
                  "to the client"));
  EXPECT_EQ(server.data.WaitFor(1).at(0),
            "\x80"
            "to the server");
  EXPECT_EQ(client.data.WaitFor(1).at(0),
            "\x80"
            "to the client");
}

// Answered consent checks keep a pair connected for minutes without data;
// a peer that goes silent makes it disconnected, then failed.
TEST_F(AgentDriverTest, ConsentOnAManualClock) {
  auto server = std::make_unique<Side>(runtime, clock, net, mux.get(), ice::Role::Controlled);
  Side client(runtime, clock, net, nullptr, ice::Role::Controlling);
  server->Start();
  client.Start();
  Signal(client, *server);
  ASSERT_TRUE(client.WaitState(ice::ConnectionState::Connected));
  ASSERT_TRUE(server->WaitState(ice::ConnectionState::Connected));
  for (int i = 0; i < 240; ++i) {
    clock.Advance(500ms);
    // Every consent check answered before the time moves on.
    ASSERT_TRUE(Eventually([&] { return Settled(client) && Settled(*server); }));
  }
  EXPECT_GE(client.Stats().ConsentAnswered, 30u);
  EXPECT_EQ(client.states.Now().back(), ice::ConnectionState::Connected);
  EXPECT_EQ(server->states.Now().back(), ice::ConnectionState::Connected);

  // The server goes away: the shared socket forgets it and drops the checks.
  server.reset();
  int waited_ms = 0;
  while (client.State() != ice::ConnectionState::Disconnected) {
    ASSERT_LE(waited_ms, 5000);
    clock.Advance(100ms);
    waited_ms += 100;
  }
  EXPECT_GE(waited_ms, 2500);  // the last answer came at most 2.4 s before
  while (client.State() != ice::ConnectionState::Failed) {
    ASSERT_LE(waited_ms, 30000);
    clock.Advance(100ms);
    waited_ms += 100;
  }
  EXPECT_GE(waited_ms, 27500);
  EXPECT_FALSE(
      client.Send("\x80"
                  "nowhere"));
  EXPECT_GT(mux->Stats().UnknownUfrag, 0u);
}

// An ICE restart between two of our agents: data sent all along arrives,
// over the old pair and then over the new one.
TEST_F(AgentDriverTest, RestartKeepsDataFlowing) {
  Side server(runtime, clock, net, mux.get(), ice::Role::Controlled);
  Side client(runtime, clock, net, nullptr, ice::Role::Controlling);
  server.Start();
  client.Start();
  Signal(client, server);
  ASSERT_TRUE(client.WaitState(ice::ConnectionState::Connected));
  ASSERT_TRUE(server.WaitState(ice::ConnectionState::Connected));
  size_t sent = 0;
  auto exchange = [&] {
    ++sent;
    EXPECT_TRUE(
        client.Send("\x80"
                    "c" +
                    std::to_string(sent)));
    EXPECT_TRUE(
        server.Send("\x80"
                    "s" +
                    std::to_string(sent)));
    EXPECT_EQ(server.data.WaitFor(sent).size(), sent);
    EXPECT_EQ(client.data.WaitFor(sent).size(), sent);
  };
  exchange();
  const auto old_client = client.Credentials();
  const auto old_server = server.Credentials();
  const size_t announced = client.candidates.Now().size();
  client.On([](AgentDriver& d) { d.Restart(); });
  exchange();
  const auto offer = client.Credentials();
  EXPECT_NE(offer, old_client);
  ASSERT_TRUE(server.On([&](AgentDriver& d) { return d.SetRemoteCredentials(offer); }));
  exchange();
  const auto answer = server.Credentials();
  EXPECT_NE(answer, old_server);
  ASSERT_TRUE(client.On([&](AgentDriver& d) { return d.SetRemoteCredentials(answer); }));
  ASSERT_TRUE(client.candidates.WaitFor(2 * announced).size() == 2 * announced);
  ASSERT_TRUE(server.On([&](AgentDriver& d) { return d.AddRemoteCandidate(client.candidates.Now().back()); }));
  ASSERT_TRUE(client.On([&](AgentDriver& d) { return d.AddRemoteCandidate(server.candidates.Now().back()); }));
  // The new generation's pair is selected; the states never left "connected".
  ASSERT_TRUE(Eventually([&] {
    auto p = client.On([](AgentDriver& d) { return d.SelectedPair(); });
    return p && *p && client.Stats().ChecksSent > 0 && Settled(client);
  }));
  exchange();
  for (int i = 0; i < 20; ++i) {
    clock.Advance(1s);
    exchange();
  }
  EXPECT_EQ(client.states.Now(), (std::vector{ice::ConnectionState::Checking, ice::ConnectionState::Connected}));
  EXPECT_EQ(server.states.Now(), (std::vector{ice::ConnectionState::Checking, ice::ConnectionState::Connected}));
}

// What strangers send to the shared socket is dropped and counted, and the
// agents on it carry on.
TEST_F(AgentDriverTest, SharedSocketDropsStrangers) {
  Side server(runtime, clock, net, mux.get(), ice::Role::Controlled);
  Side client(runtime, clock, net, nullptr, ice::Role::Controlling);
  server.Start();
  client.Start();
  Signal(client, server);
  ASSERT_TRUE(client.WaitState(ice::ConnectionState::Connected));
  const auto creds = server.Credentials();

  auto stranger = velm::platform::OpenUDPSocket(ToPlatform(kLoopback));
  ASSERT_TRUE(stranger);
  auto request = [](const std::string& username, const std::string& pwd) {
    stun::Builder b(stun::MethodBinding, stun::Class::Request, stun::NewTransactionID());
    b.AddString(stun::AttrUsername, username);
    b.AddU32(stun::AttrPriority, 1);
    b.AddIntegrity(common::AsBytes(pwd));
    b.AddFingerprint();
    return b.Take();
  };
  const std::vector<common::Bytes> garbage = {
      common::Bytes{0x80, 1, 2, 3},                       // RTP from nobody
      common::Bytes{0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42},  // a cut STUN header
      request("nobody:x", creds.Pwd),                     // an unknown ufrag
      request(creds.Ufrag + ":x", "not the password"),    // a wrong integrity
  };
  for (const auto& g : garbage) {
    velm::platform::SendItem item{g, ToPlatform(mux->LocalAddress()), std::nullopt};
    ASSERT_EQ(velm::platform::SendMany(*stranger, {&item, 1}), 1u);
  }
  ASSERT_TRUE(Eventually([&] {
    const auto s = mux->Stats();
    return s.UnknownSender + s.UnknownUfrag + s.BadIntegrity >= 4;
  }));
  const auto s = mux->Stats();
  EXPECT_EQ(s.UnknownSender, 2u);  // the cut header is no STUN message
  EXPECT_EQ(s.UnknownUfrag, 1u);
  EXPECT_EQ(s.BadIntegrity, 1u);
  velm::platform::CloseSocket(stranger->FD);
  EXPECT_TRUE(
      client.Send("\x80"
                  "still here"));
  EXPECT_EQ(server.data.WaitFor(1).at(0),
            "\x80"
            "still here");
  EXPECT_EQ(server.State(), ice::ConnectionState::Connected);
}

}  // namespace
}  // namespace webrtclib::transport
