/*
 * Runs real agents over loopback sockets and checks from the test thread how they connect over UDP
 * and TCP, lose a silent peer, restart, and cope with strangers and bad servers. A Side holds a
 * driver, its strand and what its callbacks reported, and Signal stands in for the signalling
 * between two Sides. The fixture supplies the runtime, the network, the shared UDP socket and a
 * manual clock. Agent time therefore moves when a test advances it, while packets take real time.
 * Where a test needs answers during a long stretch of agent time, it moves in small steps and
 * waits in between, or slow packets would look like a silent peer.
 */
#include "webrtclib/transport/agent_driver.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <array>
#include <atomic>
#include <functional>
#include <thread>

#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "webrtclib/transport/tcp_test_client.hpp"

namespace webrtclib::transport {
namespace {

using namespace std::chrono_literals;
using common::testing::Collected;
using common::testing::Eventually;

// Port 0 leaves the choice of port to the system, so tests that run side by side do not collide;
// the real port is read back from the socket or the candidate.
const Address kLoopback = *Address::Parse("127.0.0.1", 0);

// One side: a strand of its own, an agent driver on it, and what its
// callbacks reported.
class Side {
 public:
  // A null `mux` gives the driver a UDP socket of its own, and a null `tcp` means no passive TCP
  // candidates. The name Settings in the initialiser is the static function below, not the
  // driver's struct.
  Side(common::Runtime& runtime, common::Clock& clock, Net& net, UDPMux* mux, ice::Role role, TCPMux* tcp = nullptr,
       const std::function<void(AgentDriver::Settings&)>& adjust = nullptr)
      : owner_(runtime), driver_(owner_.GetStrand(), Settings(clock, net, mux, role, tcp, adjust)) {
    // The callbacks are set before Start can run, because host candidates are reported from within
    // Start. They capture `this`, so a Side must stay at one address.
    driver_.OnLocalCandidate = [this](const ice::Candidate& c) { candidates.Add(c); };
    driver_.OnGatheringComplete = [this] { gathered.Add(true); };
    driver_.OnServerError = [this](const std::string& url, const common::Error& e) {
      server_errors.Add(url + " " + std::string(e.Message()));
    };
    driver_.OnStateChange = [this](ice::ConnectionState s) { states.Add(s); };
    driver_.OnData = [this](common::ByteView d) { data.Add(std::string(common::AsString(d))); };
  }
  // The driver closes first, while its strand still works: Close has to finish there, and after it
  // no callback touches the collectors. It blocks, so a Side must be destroyed off the runtime's
  // pool.
  ~Side() {
    driver_.Close();
    owner_.Close();
  }

  static AgentDriver::Settings Settings(common::Clock& clock, Net& net, UDPMux* mux, ice::Role role, TCPMux* tcp,
                                        const std::function<void(AgentDriver::Settings&)>& adjust) {
    AgentDriver::Settings s;
    s.Role = role;
    s.Net = &net;
    s.Mux = mux;
    s.TCP = tcp;
    s.Clock = &clock;
    s.HostAddresses = {kLoopback};
    // Applied last, so a test can override any default above, as the TURN test does with Policy
    // and the STUN test with TCPActive.
    if (adjust) adjust(s);
    return s;
  }

  // Runs `fn(driver)` on the strand.
  template <typename F>
  auto On(F fn) {
    // Blocks until the strand has run `fn`, which is why capturing it by reference is sound. The
    // result comes back wrapped, so callers dereference it; a call that itself returns an optional
    // needs two checks, as in `p && *p`.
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

  // Calls the driver straight from the test thread, as Send allows, instead of going through On.
  // The view points into `text`, which has to live until the call returns.
  bool Send(std::string_view text) {
    const common::ByteView d = common::AsBytes(text);
    return driver_.Send({&d, 1});
  }
  // Compares the latest reported state, not the history: a state that was entered and left between
  // two looks is missed. Use it for states that last until the test moves the clock.
  bool WaitState(ice::ConnectionState s) {
    return Eventually([&] {
      auto all = states.Now();
      return !all.empty() && all.back() == s;
    });
  }

  Collected<ice::Candidate> candidates;
  Collected<bool> gathered;
  Collected<std::string> server_errors;
  Collected<ice::ConnectionState> states;
  Collected<std::string> data;

 private:
  // The order of these members matters. The driver is built on the owner's strand, so the owner
  // comes first; the collectors above are destroyed after both, so a callback never finds them
  // gone.
  common::Actor owner_;
  AgentDriver driver_;
};

// Hands each side the other's credentials and the candidates announced so
// far (of one transport only, when given).
void Signal(Side& a, Side& b, std::optional<Transport> only = std::nullopt) {
  // Both credentials are read before either side gets the other's, and they are set before the
  // candidates go in. The candidates are a snapshot: ones reported after this call are not passed
  // on.
  auto ca = a.Credentials();
  auto cb = b.Credentials();
  ASSERT_TRUE(a.On([&](AgentDriver& d) { return d.SetRemoteCredentials(cb); }));
  ASSERT_TRUE(b.On([&](AgentDriver& d) { return d.SetRemoteCredentials(ca); }));
  for (const auto& c : b.candidates.Now()) {
    // With `only` set to TCP, neither side learns a UDP address of the other, so a connection that
    // comes up must have used TCP.
    if (only && c.Transport != *only) continue;
    ASSERT_TRUE(a.On([&](AgentDriver& d) { return d.AddRemoteCandidate(c); }));
  }
  for (const auto& c : a.candidates.Now()) {
    if (only && c.Transport != *only) continue;
    ASSERT_TRUE(b.On([&](AgentDriver& d) { return d.AddRemoteCandidate(c); }));
  }
}

// Both consent checks of each side answered: nothing is on its way.
bool Settled(Side& s) {
  // Both counters come from one call on the strand, so they belong to the same moment. Three sent
  // and two answered means a check is still out; zero and zero counts as settled too.
  const auto st = s.Stats();
  return st.ConsentSent == st.ConsentAnswered;
}

// The Sides are locals of the test body, so they are closed before TearDown closes the shared
// socket they are registered with. The socket runs on a strand of its own, apart from those of the
// agents.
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
    // The socket goes before its owner, since it was opened on that owner's strand.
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
  // One candidate exactly: the server shares the UDP socket, has no TCP listener here, and active
  // TCP candidates are off by default when there is a shared UDP socket.
  ASSERT_EQ(server.candidates.Now().size(), 1u);
  EXPECT_EQ(server.candidates.Now()[0].Addr.Port, mux->LocalAddress().Port);
  EXPECT_NE(client.candidates.Now()[0].Addr.Port, mux->LocalAddress().Port);
  Signal(client, server);
  ASSERT_TRUE(client.WaitState(ice::ConnectionState::Connected));
  ASSERT_TRUE(server.WaitState(ice::ConnectionState::Connected));
  // The first byte, 0x80, has its top bits set where a STUN message has zeros, so the payload is
  // passed to OnData instead of being parsed as STUN. Test data without such a byte could be taken
  // for STUN.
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
  // Held by pointer so that the test can destroy this side halfway and leave the client without a
  // peer.
  auto server = std::make_unique<Side>(runtime, clock, net, mux.get(), ice::Role::Controlled);
  Side client(runtime, clock, net, nullptr, ice::Role::Controlling);
  server->Start();
  client.Start();
  Signal(client, *server);
  ASSERT_TRUE(client.WaitState(ice::ConnectionState::Connected));
  ASSERT_TRUE(server->WaitState(ice::ConnectionState::Connected));
  // 240 steps of 500 ms make 120 s of agent time. A single jump would pass many consent deadlines
  // before any answer could arrive over the real socket, and the pair would be lost.
  for (int i = 0; i < 240; ++i) {
    clock.Advance(500ms);
    // Every consent check answered before the time moves on.
    ASSERT_TRUE(Eventually([&] { return Settled(client) && Settled(*server); }));
  }
  // 30 answers in 120 s is one per 4 s on average, a loose lower bound that leaves room for varied
  // intervals.
  EXPECT_GE(client.Stats().ConsentAnswered, 30u);
  EXPECT_EQ(client.states.Now().back(), ice::ConnectionState::Connected);
  EXPECT_EQ(server->states.Now().back(), ice::ConnectionState::Connected);

  // The server goes away: the shared socket forgets it and drops the checks.
  server.reset();
  int waited_ms = 0;
  while (client.State() != ice::ConnectionState::Disconnected) {
    // The bound is tested before the step, so the change must be seen by 5100 ms: at 5000 the loop
    // may still advance once, at 5100 it fails.
    ASSERT_LE(waited_ms, 5000);
    clock.Advance(100ms);
    waited_ms += 100;
  }
  EXPECT_GE(waited_ms, 2500);  // the last answer came at most 2.4 s before
  // `waited_ms` is not reset, so the limits for Failed, 27500 to 30100 ms, count from the moment
  // the server went away and not from Disconnected.
  while (client.State() != ice::ConnectionState::Failed) {
    ASSERT_LE(waited_ms, 30000);
    clock.Advance(100ms);
    waited_ms += 100;
  }
  EXPECT_GE(waited_ms, 27500);
  EXPECT_FALSE(
      client.Send("\x80"
                  "nowhere"));
  // The client kept sending checks with the server's ufrag after it was unregistered, and the
  // shared socket counted them here.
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
  // The collectors are cumulative, so waiting for `sent` messages shows that none was lost or
  // doubled since the start. Sending the next one only after both arrived keeps UDP drops under
  // load out of the test.
  auto exchange = [&] {
    ++sent;
    // The literal is split on purpose: a hex escape takes all hex digits that follow, so "\x80c"
    // would be read as the single escape 0x80c. The two pieces are joined before the + is applied.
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
  // The client already has new credentials and the server knows nothing of them, so this data can
  // only travel over the old pair.
  exchange();
  const auto offer = client.Credentials();
  EXPECT_NE(offer, old_client);
  ASSERT_TRUE(server.On([&](AgentDriver& d) { return d.SetRemoteCredentials(offer); }));
  exchange();
  const auto answer = server.Credentials();
  // Nobody calls Restart on the server: receiving new remote credentials makes its agent take new
  // local ones by itself.
  EXPECT_NE(answer, old_server);
  ASSERT_TRUE(client.On([&](AgentDriver& d) { return d.SetRemoteCredentials(answer); }));
  // A restart reports the local candidates again. With 2 announced before, the list must reach 4,
  // and its last entry then belongs to the new generation.
  ASSERT_TRUE(client.candidates.WaitFor(2 * announced).size() == 2 * announced);
  ASSERT_TRUE(server.On([&](AgentDriver& d) { return d.AddRemoteCandidate(client.candidates.Now().back()); }));
  ASSERT_TRUE(client.On([&](AgentDriver& d) { return d.AddRemoteCandidate(server.candidates.Now().back()); }));
  // The new generation's pair is selected; the states never left "connected".
  ASSERT_TRUE(Eventually([&] {
    auto p = client.On([](AgentDriver& d) { return d.SelectedPair(); });
    return p && *p && client.Stats().ChecksSent > 0 && Settled(client);
  }));
  exchange();
  // 20 s in total, well past the roughly 5 s after which a silent peer counts as disconnected, so
  // consent must be working after the restart too.
  for (int i = 0; i < 20; ++i) {
    clock.Advance(1s);
    exchange();
  }
  // Compares the whole history, so a short Disconnected or a second Checking during the restart
  // fails the test even if the agent recovered.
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
  // The order of attributes is fixed by STUN: the integrity covers what stands before it, and the
  // fingerprint must come last. The username starts with the receiver's ufrag, the part by which
  // the shared socket finds the agent.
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
  // The datagrams arrive in their own time, so the test first waits until all 4 are counted in
  // some way and then checks the split of 2, 1 and 1.
  ASSERT_TRUE(Eventually([&] {
    const auto s = mux->Stats();
    return s.UnknownSender + s.UnknownUfrag + s.BadIntegrity >= 4;
  }));
  const auto s = mux->Stats();
  EXPECT_EQ(s.UnknownSender, 2u);  // the cut header is no STUN message
  EXPECT_EQ(s.UnknownUfrag, 1u);
  EXPECT_EQ(s.BadIntegrity, 1u);
  // The platform socket is a plain descriptor here and has to be closed by hand.
  velm::platform::CloseSocket(stranger->FD);
  EXPECT_TRUE(
      client.Send("\x80"
                  "still here"));
  EXPECT_EQ(server.data.WaitFor(1).at(0),
            "\x80"
            "still here");
  EXPECT_EQ(server.State(), ice::ConnectionState::Connected);
}

// A STUN server that never answers is asked again and again, and gathering
// ends when STUNGatherTimeout has passed on the agent's clock, not before.
TEST_F(AgentDriverTest, GatheringEndsAtTheSTUNTimeOut) {
  // Bound but not read until the end, so the queries pile up in its receive buffer and can be
  // counted there.
  auto silent = velm::platform::OpenUDPSocket(ToPlatform(kLoopback));
  ASSERT_TRUE(silent);
  const auto server = FromPlatform(silent->Local);
  Side client(runtime, clock, net, nullptr, ice::Role::Controlling, nullptr, [&](AgentDriver::Settings& s) {
    s.Servers = {{{"stun:" + server.String()}, "", ""}};
    s.STUNGatherTimeout = 5s;
    // Without this the client would also report an active TCP candidate, and the counts of one
    // below would not hold.
    s.TCPActive = false;
  });
  const auto start = clock.Now();
  client.Start();
  ASSERT_EQ(client.candidates.Now().size(), 1u);  // the host candidate, at once
  // The first query is out, and its retransmission armed, before the time moves.
  pollfd waiting{silent->FD, POLLIN, 0};
  // Polling does not take the datagram out, so the first query is still counted later. The limit
  // of 20 s is real time, as the agent's clock stands still here.
  ASSERT_EQ(::poll(&waiting, 1, 20000), 1);
  ASSERT_TRUE(Eventually([&] {
    // A deadline before the 5 s mark must be the retransmission; the end of gathering alone would
    // lie exactly at 5 s.
    const auto next = clock.NextDeadline();
    return next && *next < start + 5s;
  }));
  // 49 steps bring the clock to 4.9 s, where gathering must still be open, and the one after them
  // to 5.0 s, where it must end. Waiting for an armed timer before each step keeps the clock from
  // running past a retransmission that is still being scheduled.
  for (int i = 0; i < 49; ++i) {
    ASSERT_GE(clock.AwaitArmed(1), 1u);
    clock.Advance(100ms);
  }
  ASSERT_GE(clock.AwaitArmed(1), 1u);
  EXPECT_TRUE(client.gathered.Now().empty());
  clock.Advance(100ms);
  EXPECT_EQ(client.gathered.WaitFor(1).size(), 1u);
  // Only the host candidate: the server never said where the socket is.
  EXPECT_EQ(client.candidates.Now().size(), 1u);
  std::array<uint8_t, 1500> buf{};
  std::array<velm::platform::ReceiveSlot, 16> slots;
  // All 16 slots share one buffer and overwrite each other, which does no harm because only the
  // number of datagrams matters.
  for (auto& slot : slots) slot.Buffer = buf;
  size_t queries = 0;
  while (true) {
    auto n = velm::platform::ReceiveMany(*silent, slots);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    queries += *n;
  }
  EXPECT_GE(queries, 3u);  // asked again, as the answers never came
  velm::platform::CloseSocket(silent->FD);
}

// A TURN server over UDP on a thread of its own: it challenges every
// unsigned Allocate and answers the signed ones as its mode says.
class FakeTURNServer {
 public:
  // Honest grants the allocation, TruncatedRelayedAddress grants it with an address that cannot be
  // read, and EndlessStaleNonce refuses each signed Allocate with a fresh nonce, so a client
  // without a limit on retries would go on for ever.
  enum class Mode { Honest, TruncatedRelayedAddress, EndlessStaleNonce };
  static constexpr std::string_view kUser = "1700000000:abcdefghij0123456789";
  static constexpr std::string_view kPassword = "secret";

  explicit FakeTURNServer(Mode mode) : mode_(mode) {
    auto s = velm::platform::OpenUDPSocket(ToPlatform(kLoopback));
    EXPECT_TRUE(s);
    socket_ = *s;
    // Started last, since Serve uses the socket and the mode at once.
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeTURNServer() {
    // The thread is joined before the descriptor is closed, so Serve never polls a closed one. The
    // wait is about 50 ms at most, the length of its poll.
    stop_ = true;
    thread_.join();
    velm::platform::CloseSocket(socket_.FD);
  }
  [[nodiscard]] std::string URL() const { return "turn:" + FromPlatform(socket_.Local).String() + "?transport=udp"; }
  // A relayed address the honest server hands out.
  static Address Relayed() { return *Address::Parse("127.0.0.1", 40000); }

 private:
  void Serve() {
    std::array<uint8_t, 1500> buf{};
    std::array<velm::platform::ReceiveSlot, 1> slot;
    slot[0].Buffer = buf;
    int nonce = 0;
    while (!stop_) {
      // Wakes now and then to see whether the test is over.
      pollfd p{socket_.FD, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      auto n = velm::platform::ReceiveMany(socket_, slot);
      if (!n || *n == 0) continue;
      auto m = stun::Parse(slot[0].Buffer.first(slot[0].Size));
      if (!m || m->Class != stun::Class::Request) continue;
      const std::string realm = "R";
      const auto key = stun::LongTermKey(kUser, realm, kPassword);
      stun::Builder b(m->Method, stun::Class::ErrorResponse, m->TransactionID);
      // The presence of the attribute counts as signed; its value is not checked. In the honest
      // mode the first Allocate gets 401 with nonce "n1", and the repeated, signed one gets
      // success.
      const bool signed_request = m->Has(stun::AttrMessageIntegrity);
      if (!signed_request || (mode_ == Mode::EndlessStaleNonce && m->Method == stun::MethodAllocate)) {
        b.AddErrorCode(signed_request ? 438 : 401, signed_request ? "Stale Nonce" : "Unauthorized");
        b.AddString(stun::AttrRealm, realm);
        b.AddString(stun::AttrNonce, "n" + std::to_string(++nonce));
      } else {
        // Replaces the error response begun above but keeps the transaction ID, by which the
        // client matches the answer to its request.
        b = stun::Builder(m->Method, stun::Class::SuccessResponse, m->TransactionID);
        if (m->Method == stun::MethodAllocate) {
          if (mode_ == Mode::TruncatedRelayedAddress) {
            // Three bytes, where an IPv4 address takes eight: the attribute is present and the
            // message is well formed, but no address can be read from it.
            b.Add(stun::AttrXorRelayedAddress, common::Bytes{0, 1, 0x21});
          } else {
            b.AddXorAddress(stun::AttrXorRelayedAddress, Relayed());
          }
          b.AddXorAddress(stun::AttrXorMappedAddress, FromPlatform(slot[0].From));
          b.AddU32(stun::AttrLifetime, 600);
        }
        // Added after the other attributes so that it covers them; the client shares the key
        // through user, realm and password. The 401 and 438 answers go out unsigned.
        b.AddIntegrity(key);
      }
      const auto answer = b.Take();
      velm::platform::SendItem item{answer, slot[0].From, std::nullopt};
      (void)velm::platform::SendMany(socket_, {&item, 1});
    }
  }

  Mode mode_;
  velm::platform::UDPSocket socket_;
  // Atomic because the test thread sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TURN server whose answers do not read ends its own allocation only:
// the other server's relayed candidate comes, and gathering ends at once.
TEST_F(AgentDriverTest, HostileTURNServerEndsOnlyItsAllocation) {
  struct Case {
    const char* name;
    FakeTURNServer::Mode mode;
    const char* error;
  };
  const Case cases[] = {
      {"truncated XOR-RELAYED-ADDRESS", FakeTURNServer::Mode::TruncatedRelayedAddress,
       "TURN allocation failed: no valid XOR-RELAYED-ADDRESS"},
      {"endless 438", FakeTURNServer::Mode::EndlessStaleNonce, "TURN allocation failed: stale nonce"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    FakeTURNServer honest(FakeTURNServer::Mode::Honest);
    FakeTURNServer hostile(k.mode);
    Side client(runtime, clock, net, nullptr, ice::Role::Controlling, nullptr, [&](AgentDriver::Settings& s) {
      const std::string user(FakeTURNServer::kUser);
      const std::string password(FakeTURNServer::kPassword);
      s.Servers = {{{hostile.URL()}, user, password}, {{honest.URL()}, user, password}};
      // Without host candidates the honest server's relayed one is the only candidate expected.
      s.Policy = TransportPolicy::Relay;
    });
    client.Start();
    // The clock is never advanced in this test, so the gathering timeout cannot be what ends
    // gathering: both allocations must have been settled by the servers' answers.
    ASSERT_EQ(client.gathered.WaitFor(1).size(), 1u);
    const auto candidates = client.candidates.Now();
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].Type, ice::CandidateType::Relay);
    EXPECT_EQ(candidates[0].Addr, FakeTURNServer::Relayed());
    // The whole list is compared, so the honest server must have caused no error and the hostile
    // one exactly one.
    EXPECT_EQ(client.server_errors.Now(), std::vector<std::string>{hostile.URL() + " " + k.error});
  }
}

// Two agents connect over TCP alone, the client's active candidate dialling
// the server's passive one on the shared listener, while 50 other agents
// share it; connections that send garbage, an unknown ufrag or nothing are
// closed alone.
TEST_F(AgentDriverTest, ConnectsOverTheSharedTCPListener) {
  // A clock for the listener alone: moving it past the first-frame timeout leaves the agents'
  // consent timers where they are.
  common::ManualClock first_frames;
  auto listened = TCPMux::Listen(mux_owner.GetStrand(), kLoopback, {.Clock = &first_frames});
  ASSERT_TRUE(listened) << listened.error().Message();
  std::unique_ptr<TCPMux> tcp = std::move(*listened);
  {
    std::vector<std::unique_ptr<Side>> others;
    for (int i = 0; i < 50; ++i) {
      others.push_back(std::make_unique<Side>(runtime, clock, net, mux.get(), ice::Role::Controlled, tcp.get()));
      others.back()->Start();
    }
    Side server(runtime, clock, net, mux.get(), ice::Role::Controlled, tcp.get());
    // No listener and no shared UDP socket: by default such an agent has active TCP candidates,
    // which do the dialling.
    Side client(runtime, clock, net, nullptr, ice::Role::Controlling);
    server.Start();
    client.Start();
    auto passive = server.candidates.Now();
    ASSERT_EQ(std::count_if(passive.begin(), passive.end(),
                            [&](const ice::Candidate& c) {
                              return c.Transport == Transport::TCP && c.TCP == ice::TCPType::Passive &&
                                     c.Addr.Port == tcp->LocalAddress().Port;
                            }),
              1);
    Signal(client, server, Transport::TCP);
    ASSERT_TRUE(client.WaitState(ice::ConnectionState::Connected));
    ASSERT_TRUE(server.WaitState(ice::ConnectionState::Connected));
    const auto pair = *client.On([](AgentDriver& d) { return d.SelectedPair(); });
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->Route.Transport, Transport::TCP);
    // The remote port is the listener's, which shows that the client dialled the server and not
    // the other way round.
    EXPECT_EQ(pair->Remote.Addr.Port, tcp->LocalAddress().Port);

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

    // An idle agent's real ufrag, so the request with the wrong password gets as far as the
    // integrity check.
    const auto creds = others.front()->Credentials();
    testing::Client garbage(tcp->LocalAddress().Port);
    testing::Client unknown(tcp->LocalAddress().Port);
    testing::Client wrong(tcp->LocalAddress().Port);
    testing::Client silent(tcp->LocalAddress().Port);
    ASSERT_TRUE(garbage.Write(common::AsBytes(std::string_view("\x16\x03\x01 not a frame of ICE"))));
    ASSERT_TRUE(unknown.Write(testing::Request("nobody:x", creds.Pwd)));
    ASSERT_TRUE(wrong.Write(testing::Request(creds.Ufrag + ":x", "not the password of anyone")));
    // These three close without any move of the listener's clock: what they sent gets them
    // rejected, not the timeout.
    EXPECT_TRUE(garbage.WaitClosed());
    EXPECT_TRUE(unknown.WaitClosed());
    EXPECT_TRUE(wrong.WaitClosed());
    // One timer is left, that of the silent connection, as the others have sent their first frame
    // or are closed. It must be armed before the clock moves, or the step would miss it.
    ASSERT_EQ(first_frames.AwaitArmed(1), 1u);
    EXPECT_EQ(first_frames.Advance(tcp->Config().FirstFrameTimeout), 1u);
    EXPECT_TRUE(silent.WaitClosed());
    const auto s = tcp->Stats();
    EXPECT_EQ(s.Matched, 1u);
    EXPECT_EQ(s.Garbage, 1u);
    EXPECT_EQ(s.UnknownUfrag, 1u);
    EXPECT_EQ(s.BadIntegrity, 1u);

    EXPECT_TRUE(
        client.Send("\x80"
                    "still here"));
    EXPECT_EQ(server.data.WaitFor(2).at(1),
              "\x80"
              "still here");
    EXPECT_EQ(server.State(), ice::ConnectionState::Connected);
    // They never received remote credentials, and traffic for the one connected agent must not
    // have changed their state.
    for (auto& o : others) EXPECT_EQ(o->State(), ice::ConnectionState::New);
  }
  tcp->Close();
}

}  // namespace
}  // namespace webrtclib::transport
