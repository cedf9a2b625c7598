#include "webrtclib/ice/agent.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "common/test_util.hpp"

namespace webrtclib::ice {
namespace {

using namespace std::chrono_literals;
using common::testing::ErrorOf;

Address Addr(std::string_view ip, uint16_t port) { return *Address::Parse(ip, port); }

Candidate Host(const Address& a, std::string foundation = "") {
  Candidate c;
  c.Foundation = std::move(foundation);
  c.Addr = a;
  c.Type = CandidateType::Host;
  return c;
}

// One side of a simulated network: an agent, the addresses of its sockets
// and what it handed up.
struct Side {
  std::unique_ptr<Agent> agent;
  std::map<SocketID, Address> sockets;
  std::vector<Event> events;
  std::vector<ConnectionState> states;
  std::vector<common::Bytes> data;

  void Drain() {
    while (auto e = agent->PollEvent()) {
      if (auto* s = std::get_if<event::StateChange>(&*e)) states.push_back(s->State);
      events.push_back(std::move(*e));
    }
  }
  std::vector<Candidate> Announced() const {
    std::vector<Candidate> out;
    for (const auto& e : events) {
      if (auto* c = std::get_if<event::LocalCandidate>(&e)) out.push_back(c->Cand);
    }
    return out;
  }
};

// Two agents joined by a network that delivers every datagram at once
// unless `Drop` says otherwise, and a virtual time.
class Net {
 public:
  SteadyTime now = SteadyTime{} + 1000s;
  std::function<bool(const Transmit&)> Drop = [](const Transmit&) { return false; };
  Side a, b;

  Net(Config ca, Config cb) {
    a.agent = std::make_unique<Agent>(std::move(ca), now);
    b.agent = std::make_unique<Agent>(std::move(cb), now);
  }

  static Config With(Role role, uint64_t tie_breaker = 0) {
    Config c;
    c.InitialRole = role;
    c.TieBreaker = tie_breaker;
    return c;
  }
  static Config Controlling() { return With(Role::Controlling); }
  static Config Controlled() { return With(Role::Controlled); }

  void AddHost(Side& s, SocketID socket, const Address& addr) {
    s.sockets[socket] = addr;
    s.agent->AddLocalCandidate({Host(addr), socket, addr}, now);
  }

  // Exchanges credentials and every candidate announced so far, and ends
  // both candidate lists.
  void Signal() {
    Flush();
    ASSERT_TRUE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials(), now));
    ASSERT_TRUE(b.agent->SetRemoteCredentials(a.agent->LocalCredentials(), now));
    for (const auto& c : b.Announced()) ASSERT_TRUE(a.agent->AddRemoteCandidate(c, now));
    for (const auto& c : a.Announced()) ASSERT_TRUE(b.agent->AddRemoteCandidate(c, now));
    a.agent->EndOfLocalCandidates();
    b.agent->EndOfLocalCandidates();
    a.agent->EndOfRemoteCandidates(now);
    b.agent->EndOfRemoteCandidates(now);
  }

  Side& Other(Side& s) { return &s == &a ? b : a; }

  // Delivers what both agents want to send until nothing moves.
  void Flush() {
    for (int round = 0; round < 1000; ++round) {
      bool moved = false;
      for (Side* s : {&a, &b}) {
        while (auto t = s->agent->PollTransmit()) {
          moved = true;
          Deliver(*s, *t);
        }
        s->Drain();
      }
      if (!moved) return;
    }
    FAIL() << "the agents never stop sending";
  }

  void Deliver(Side& from, const Transmit& t) {
    EXPECT_EQ(from.sockets.at(t.Socket), t.Source);
    if (Drop(t)) return;
    Side& to = Other(from);
    for (const auto& [socket, addr] : to.sockets) {
      if (addr == t.Destination) {
        if (to.agent->HandlePacket(socket, addr, t.Source, t.Data, now) == Received::Data) to.data.push_back(t.Data);
        return;
      }
    }
  }

  // Moves the time to each deadline in turn, up to `limit` from now.
  void Run(Duration limit) {
    const SteadyTime end = now + limit;
    Flush();
    while (true) {
      std::optional<SteadyTime> next;
      for (Side* s : {&a, &b}) {
        if (auto d = s->agent->NextDeadline(); d && (!next || *d < *next)) next = d;
      }
      if (!next || *next > end) break;
      now = std::max(now, *next);
      a.agent->HandleTimeout(now);
      b.agent->HandleTimeout(now);
      Flush();
    }
    now = end;
    a.agent->HandleTimeout(now);
    b.agent->HandleTimeout(now);
    Flush();
  }

  // Sends application data from one side over its selected route.
  bool SendData(Side& from, std::string_view text) {
    auto route = from.agent->SelectedRoute();
    if (!route) return false;
    const size_t before = Other(from).data.size();
    Deliver(from, Transmit{route->Socket, route->Source, route->Destination, common::Bytes(text.begin(), text.end())});
    return Other(from).data.size() == before + 1;
  }
};

TEST(Agent, TwoAgentsConnectAndCarryData) {
  Net net(Net::Controlling(), Net::Controlled());
  net.AddHost(net.a, 0, Addr("10.0.0.1", 1000));
  net.AddHost(net.b, 0, Addr("10.0.0.2", 2000));
  net.Signal();
  net.Run(2s);
  EXPECT_EQ(net.a.agent->State(), ConnectionState::Connected);
  EXPECT_EQ(net.b.agent->State(), ConnectionState::Connected);
  EXPECT_EQ(net.a.states, (std::vector{ConnectionState::Checking, ConnectionState::Connected}));
  auto ra = net.a.agent->SelectedRoute();
  auto rb = net.b.agent->SelectedRoute();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->Destination, Addr("10.0.0.2", 2000));
  EXPECT_EQ(rb->Destination, Addr("10.0.0.1", 1000));
  EXPECT_TRUE(net.SendData(net.a,
                           "\x80"
                           "hello"));
  EXPECT_TRUE(net.SendData(net.b,
                           "\x80"
                           "world"));
}

// The best pair wins: of two remote addresses the higher-priority one is
// selected, even when its checks are answered after the other's.
TEST(Agent, ControllingNominatesTheBestPair) {
  Net net(Net::Controlling(), Net::Controlled());
  net.AddHost(net.a, 0, Addr("10.0.0.1", 1000));
  net.AddHost(net.b, 0, Addr("10.0.0.2", 2000));  // announced first: higher priority
  net.AddHost(net.b, 1, Addr("10.0.1.2", 2001));
  // The first check to the better address is lost.
  int dropped = 0;
  net.Drop = [&](const Transmit& t) { return t.Destination == Addr("10.0.0.2", 2000) && dropped++ == 0; };
  net.Signal();
  net.Run(5s);
  ASSERT_TRUE(net.a.agent->SelectedRoute());
  EXPECT_EQ(net.a.agent->SelectedRoute()->Destination, Addr("10.0.0.2", 2000));
  EXPECT_EQ(net.b.agent->SelectedRoute()->Source, Addr("10.0.0.2", 2000));
}

// Candidates trickled after the checks began still connect, and a peer
// whose candidate was never signalled is learnt from its checks
// (peer-reflexive).
TEST(Agent, TrickledAndPeerReflexiveCandidates) {
  Net net(Net::Controlling(), Net::Controlled());
  net.AddHost(net.a, 0, Addr("10.0.0.1", 1000));
  net.Flush();
  ASSERT_TRUE(net.a.agent->SetRemoteCredentials(net.b.agent->LocalCredentials(), net.now));
  ASSERT_TRUE(net.b.agent->SetRemoteCredentials(net.a.agent->LocalCredentials(), net.now));
  net.Run(300ms);  // nothing to check yet
  EXPECT_EQ(net.a.agent->State(), ConnectionState::New);
  net.AddHost(net.b, 0, Addr("10.0.0.2", 2000));
  net.Flush();
  // Only A learns B's candidate; B learns A from A's checks.
  ASSERT_TRUE(net.a.agent->AddRemoteCandidate(net.b.Announced()[0], net.now));
  net.Run(2s);
  EXPECT_EQ(net.a.agent->State(), ConnectionState::Connected);
  EXPECT_EQ(net.b.agent->State(), ConnectionState::Connected);
  auto pair = net.b.agent->SelectedPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->Remote.Type, CandidateType::PeerReflexive);
  EXPECT_TRUE(net.SendData(net.b,
                           "\x80"
                           "x"));
  // The candidate signalled late replaces the peer-reflexive one.
  ASSERT_TRUE(net.b.agent->AddRemoteCandidate(net.a.Announced()[0], net.now));
}

// Both sides claim the same role: the tie-breakers settle it, and they connect.
TEST(Agent, RoleConflicts) {
  for (Role role : {Role::Controlling, Role::Controlled}) {
    for (bool a_wins : {true, false}) {
      Net net(Net::With(role, a_wins ? 2 : 1), Net::With(role, a_wins ? 1 : 2));
      net.AddHost(net.a, 0, Addr("10.0.0.1", 1000));
      net.AddHost(net.b, 0, Addr("10.0.0.2", 2000));
      net.Signal();
      net.Run(3s);
      SCOPED_TRACE(std::string(String(role)) + (a_wins ? " a wins" : " b wins"));
      EXPECT_EQ(net.a.agent->State(), ConnectionState::Connected);
      EXPECT_EQ(net.b.agent->State(), ConnectionState::Connected);
      EXPECT_NE(net.a.agent->GetRole(), net.b.agent->GetRole());
      // The larger tie-breaker ends up controlling.
      EXPECT_EQ(net.a.agent->GetRole(), a_wins ? Role::Controlling : Role::Controlled);
      EXPECT_EQ(net.a.agent->Stats().RoleConflicts + net.b.agent->Stats().RoleConflicts, 1u);
    }
  }
}

TEST(Agent, ConsentKeepsAnAnsweringPeerConnected) {
  Net net(Net::Controlling(), Net::Controlled());
  net.AddHost(net.a, 0, Addr("10.0.0.1", 1000));
  net.AddHost(net.b, 0, Addr("10.0.0.2", 2000));
  net.Signal();
  net.Run(2s);
  ASSERT_EQ(net.a.agent->State(), ConnectionState::Connected);
  const uint64_t sent = net.a.agent->Stats().ChecksSent;
  net.Run(120s);
  EXPECT_EQ(net.a.agent->State(), ConnectionState::Connected);
  EXPECT_EQ(net.b.agent->State(), ConnectionState::Connected);
  EXPECT_EQ(net.a.states, (std::vector{ConnectionState::Checking, ConnectionState::Connected}));
  // About one consent check every 2 s.
  EXPECT_GE(net.a.agent->Stats().ChecksSent - sent, 120 / 3u);
  EXPECT_LE(net.a.agent->Stats().ChecksSent - sent, 120 / 1u);
}

// Runs in steps of 100 ms until the agent reaches `state`; the time it took.
Duration RunUntil(Net& net, Agent& agent, ConnectionState state, Duration limit) {
  Duration waited{};
  while (agent.State() != state && waited < limit) {
    net.Run(100ms);
    waited += 100ms;
  }
  return waited;
}

// A peer that goes silent: disconnected 5 s after its last datagram, back to
// connected when it speaks again, failed 30 s after the last answered
// consent check.
TEST(Agent, SilentPeerDisconnectsThenFails) {
  Net net(Net::Controlling(), Net::Controlled());
  net.AddHost(net.a, 0, Addr("10.0.0.1", 1000));
  net.AddHost(net.b, 0, Addr("10.0.0.2", 2000));
  net.Signal();
  net.Run(1s);
  ASSERT_EQ(net.a.agent->State(), ConnectionState::Connected);
  bool silent = false;
  net.Drop = [&](const Transmit& t) { return silent && t.Destination == Addr("10.0.0.1", 1000); };
  EXPECT_TRUE(net.SendData(net.b,
                           "\x80"
                           "last"));
  silent = true;
  net.Run(4900ms);
  EXPECT_EQ(net.a.agent->State(), ConnectionState::Connected);
  net.Run(100ms);
  EXPECT_EQ(net.a.agent->State(), ConnectionState::Disconnected);
  // It speaks again: a datagram brings the state back.
  silent = false;
  EXPECT_TRUE(net.SendData(net.b,
                           "\x80"
                           "up"));
  EXPECT_EQ(net.a.agent->State(), ConnectionState::Connected);
  net.Run(10s);
  EXPECT_EQ(net.a.agent->State(), ConnectionState::Connected);
  // And silent for good: the last consent answer came at most 2.4 s ago.
  silent = true;
  const Duration disconnected = RunUntil(net, *net.a.agent, ConnectionState::Disconnected, 60s);
  EXPECT_GE(disconnected, 2500ms);
  EXPECT_LE(disconnected, 5s);
  const Duration failed = disconnected + RunUntil(net, *net.a.agent, ConnectionState::Failed, 60s);
  EXPECT_GE(failed, 27500ms);
  EXPECT_LE(failed, 30s);
  EXPECT_FALSE(net.a.agent->SelectedRoute());
  // Nothing more is sent, and the state stays.
  net.Run(60s);
  EXPECT_FALSE(net.a.agent->PollTransmit());
  EXPECT_EQ(net.a.states,
            (std::vector{ConnectionState::Checking, ConnectionState::Connected, ConnectionState::Disconnected,
                         ConnectionState::Connected, ConnectionState::Disconnected, ConnectionState::Failed}));
}

// An ICE restart moves both sides to new credentials and a new pair while
// the old pair keeps carrying data.
TEST(Agent, RestartKeepsDataFlowing) {
  Net net(Net::Controlling(), Net::Controlled());
  net.AddHost(net.a, 0, Addr("10.0.0.1", 1000));
  net.AddHost(net.b, 0, Addr("10.0.0.2", 2000));
  net.Signal();
  net.Run(1s);
  ASSERT_EQ(net.a.agent->State(), ConnectionState::Connected);
  const Credentials old_a = net.a.agent->LocalCredentials();
  const Credentials old_b = net.b.agent->LocalCredentials();
  const size_t announced = net.a.Announced().size();

  // A restarts (a new offer); its candidates are announced again.
  net.a.agent->Restart(net.now);
  net.Flush();
  EXPECT_NE(net.a.agent->LocalCredentials(), old_a);
  EXPECT_EQ(net.a.Announced().size(), 2 * announced);
  net.Run(10s);  // the answer is slow: the old pair carries on, kept alive by consent
  EXPECT_TRUE(net.SendData(net.a,
                           "\x80"
                           "during"));
  EXPECT_TRUE(net.SendData(net.b,
                           "\x80"
                           "during"));
  EXPECT_EQ(net.a.agent->State(), ConnectionState::Connected);

  // B takes the offer: the peer restarted, so B makes new credentials too.
  ASSERT_TRUE(net.b.agent->SetRemoteCredentials(net.a.agent->LocalCredentials(), net.now));
  net.Flush();
  EXPECT_NE(net.b.agent->LocalCredentials(), old_b);
  EXPECT_TRUE(net.SendData(net.b,
                           "\x80"
                           "between"));
  ASSERT_TRUE(net.a.agent->SetRemoteCredentials(net.b.agent->LocalCredentials(), net.now));
  const auto b_candidates = net.b.Announced();
  ASSERT_TRUE(net.a.agent->AddRemoteCandidate(b_candidates.back(), net.now));
  ASSERT_TRUE(net.b.agent->AddRemoteCandidate(net.a.Announced().back(), net.now));
  const size_t selections = std::count_if(net.a.events.begin(), net.a.events.end(), [](const Event& e) {
    return std::holds_alternative<event::SelectedPair>(e);
  });
  net.Run(2s);
  const size_t after = std::count_if(net.a.events.begin(), net.a.events.end(),
                                     [](const Event& e) { return std::holds_alternative<event::SelectedPair>(e); });
  EXPECT_EQ(after, selections + 1);
  EXPECT_TRUE(net.SendData(net.a,
                           "\x80"
                           "after"));
  EXPECT_TRUE(net.SendData(net.b,
                           "\x80"
                           "after"));
  net.Run(60s);
  EXPECT_EQ(net.a.agent->State(), ConnectionState::Connected);
  EXPECT_EQ(net.b.agent->State(), ConnectionState::Connected);
  // The states never left "connected".
  EXPECT_EQ(net.a.states, (std::vector{ConnectionState::Checking, ConnectionState::Connected}));
}

// A controlling peer that restarts may check a socket of its new generation
// with the credentials of before (it has not yet heard of ours) and nominate
// it: the controlled side's selected pair of that generation follows, and
// data from there is taken.
TEST(Agent, PreviousGenerationNominationMovesTheSelectedPair) {
  Net net(Net::Controlling(), Net::Controlled());
  net.AddHost(net.a, 0, Addr("10.0.0.1", 1000));
  net.AddHost(net.b, 0, Addr("10.0.0.2", 2000));
  net.Signal();
  net.Run(1s);
  Agent& b = *net.b.agent;
  ASSERT_EQ(b.State(), ConnectionState::Connected);
  const Credentials old_b = b.LocalCredentials();
  const Credentials a_creds = net.a.agent->LocalCredentials();
  b.Restart(net.now);
  net.Flush();

  const Address local = Addr("10.0.0.2", 2000);
  const Address moved = Addr("10.0.0.1", 1001);
  const common::Bytes data = {0x80, 1, 2, 3};
  EXPECT_EQ(b.HandlePacket(0, local, moved, data, net.now), Received::Dropped);
  for (bool nominate : {false, true}) {
    stun::Builder m(stun::MethodBinding, stun::Class::Request, stun::NewTransactionID());
    m.AddString(stun::AttrUsername, old_b.Ufrag + ":" + a_creds.Ufrag);
    m.AddU32(stun::AttrPriority, 1845501695);
    m.AddU64(stun::AttrICEControlling, 5);
    if (nominate) m.AddFlag(stun::AttrUseCandidate);
    m.AddIntegrity(common::AsBytes(old_b.Pwd));
    m.AddFingerprint();
    EXPECT_EQ(b.HandlePacket(0, local, moved, m.Take(), net.now), Received::Stun);
    ASSERT_TRUE(b.PollTransmit());  // answered with the credentials of before
    // Only a nomination moves the pair.
    EXPECT_EQ(b.SelectedRoute()->Destination, nominate ? moved : Addr("10.0.0.1", 1000)) << nominate;
  }
  EXPECT_EQ(b.HandlePacket(0, local, moved, data, net.now), Received::Data);
  EXPECT_EQ(b.State(), ConnectionState::Connected);
}

// Checks that nobody answers fail the agent once the peer said it has no
// more candidates.
TEST(Agent, UnreachablePeerFails) {
  Net net(Net::Controlling(), Net::Controlled());
  net.AddHost(net.a, 0, Addr("10.0.0.1", 1000));
  net.AddHost(net.b, 0, Addr("10.0.0.2", 2000));
  net.Drop = [](const Transmit&) { return true; };
  net.Signal();
  net.Run(5s);
  EXPECT_EQ(net.a.agent->State(), ConnectionState::Checking);
  net.Run(10s);
  EXPECT_EQ(net.a.agent->State(), ConnectionState::Failed);
}

// Without the peer's end-of-candidates, failed checks leave the agent
// waiting for more candidates (trickle).
TEST(Agent, NoFailureBeforeEndOfCandidates) {
  Net net(Net::Controlling(), Net::Controlled());
  net.AddHost(net.a, 0, Addr("10.0.0.1", 1000));
  net.AddHost(net.b, 0, Addr("10.0.0.2", 2000));
  net.Flush();
  ASSERT_TRUE(net.a.agent->SetRemoteCredentials(net.b.agent->LocalCredentials(), net.now));
  ASSERT_TRUE(net.a.agent->AddRemoteCandidate(Host(Addr("10.9.9.9", 9)), net.now));
  net.Run(30s);
  EXPECT_EQ(net.a.agent->State(), ConnectionState::Checking);
  net.a.agent->EndOfLocalCandidates();
  net.a.agent->EndOfRemoteCandidates(net.now);
  EXPECT_EQ(net.a.agent->State(), ConnectionState::Failed);
}

// A passive TCP candidate sends no check to an active one (whose port, 9,
// is nowhere) and waits for the peer's connection after the end of its
// candidates, as long as a check of its own would take; then it fails.
TEST(Agent, PassiveCandidateWaitsForTheConnection) {
  SteadyTime now = SteadyTime{} + 1000s;
  Agent agent(Net::Controlled(), now);
  Candidate passive = Host(Addr("10.0.0.1", 8189));
  passive.Transport = Transport::TCP;
  passive.TCP = TCPType::Passive;
  agent.AddLocalCandidate({passive, 0, passive.Addr}, now);
  agent.EndOfLocalCandidates();
  ASSERT_TRUE(agent.SetRemoteCredentials({"remoteufrag", "remotepasswordremotepassword"}, now));
  Candidate active = Host(Addr("10.0.0.2", 9));
  active.Transport = Transport::TCP;
  active.TCP = TCPType::Active;
  ASSERT_TRUE(agent.AddRemoteCandidate(active, now));
  agent.EndOfRemoteCandidates(now);
  EXPECT_EQ(agent.State(), ConnectionState::New);
  EXPECT_FALSE(agent.PollTransmit());
  // 500 ms, doubling to 1.6 s, seven sends, and 1.6 s after the last: 9.5 s.
  now += 9400ms;
  agent.HandleTimeout(now);
  EXPECT_NE(agent.State(), ConnectionState::Failed);
  ASSERT_EQ(agent.NextDeadline(), now + 100ms);
  now += 100ms;
  agent.HandleTimeout(now);
  EXPECT_EQ(agent.State(), ConnectionState::Failed);
}

// What a hostile or confused sender gets: nothing, and a count.
TEST(Agent, DropsAndCounts) {
  Net net(Net::Controlling(), Net::Controlled());
  net.AddHost(net.a, 0, Addr("10.0.0.1", 1000));
  net.AddHost(net.b, 0, Addr("10.0.0.2", 2000));
  net.Signal();
  net.Run(1s);
  Agent& b = *net.b.agent;
  const Address local = Addr("10.0.0.2", 2000);
  const Address stranger = Addr("10.6.6.6", 666);
  const auto& creds = b.LocalCredentials();
  auto request = [&](std::string username, std::string pwd) {
    stun::Builder m(stun::MethodBinding, stun::Class::Request, stun::NewTransactionID());
    m.AddString(stun::AttrUsername, username);
    m.AddU32(stun::AttrPriority, 1);
    m.AddU64(stun::AttrICEControlling, 5);
    m.AddIntegrity(common::AsBytes(pwd));
    m.AddFingerprint();
    return m.Take();
  };
  const auto before = b.Stats();
  EXPECT_EQ(b.HandlePacket(0, local, stranger, common::Bytes{0, 1, 0, 4, 1}, net.now), Received::Dropped);
  EXPECT_EQ(b.HandlePacket(0, local, stranger, request(creds.Ufrag + ":x", "wrong"), net.now), Received::Dropped);
  EXPECT_EQ(b.HandlePacket(0, local, stranger, request("nobody:x", creds.Pwd), net.now), Received::Dropped);
  EXPECT_EQ(b.HandlePacket(0, local, stranger, common::Bytes{0x80, 1, 2, 3}, net.now), Received::Dropped);
  stun::Builder response(stun::MethodBinding, stun::Class::SuccessResponse, stun::NewTransactionID());
  EXPECT_EQ(b.HandlePacket(0, local, stranger, response.Bytes(), net.now), Received::Dropped);
  auto fingerprint = request(creds.Ufrag + ":x", creds.Pwd);
  fingerprint.back() ^= 1;
  EXPECT_EQ(b.HandlePacket(0, local, stranger, fingerprint, net.now), Received::Dropped);
  const auto after = b.Stats();
  EXPECT_EQ(after.Malformed - before.Malformed, 2u);
  EXPECT_EQ(after.BadIntegrity - before.BadIntegrity, 1u);
  EXPECT_EQ(after.UnknownUfrag - before.UnknownUfrag, 1u);
  EXPECT_EQ(after.UnknownSender - before.UnknownSender, 1u);
  EXPECT_EQ(after.UnknownTransaction - before.UnknownTransaction, 1u);
  EXPECT_FALSE(b.PollTransmit());  // nothing was answered
  // The real peer carries on.
  EXPECT_TRUE(net.SendData(net.a,
                           "\x80"
                           "still"));
  EXPECT_EQ(b.State(), ConnectionState::Connected);
}

// A check with a comprehension-required attribute the agent does not know
// is answered with 420 and the list of those attributes (RFC 8489 section 6.3.1.1).
TEST(Agent, UnknownRequiredAttributeGets420) {
  Agent agent(Net::Controlled(), SteadyTime{});
  const auto& creds = agent.LocalCredentials();
  stun::Builder m(stun::MethodBinding, stun::Class::Request, stun::NewTransactionID());
  m.AddString(stun::AttrUsername, creds.Ufrag + ":peer");
  m.AddU32(stun::AttrPriority, 1);
  m.AddFlag(0x0031);
  m.AddIntegrity(common::AsBytes(creds.Pwd));
  m.AddFingerprint();
  const Address from = Addr("10.0.0.1", 1000);
  EXPECT_EQ(agent.HandlePacket(0, Addr("10.0.0.2", 2000), from, m.Bytes(), SteadyTime{}), Received::Stun);
  auto t = agent.PollTransmit();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Destination, from);
  auto r = stun::Parse(t->Data);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Is(stun::MethodBinding, stun::Class::ErrorResponse));
  EXPECT_EQ(r->GetErrorCode()->Code, 420);
  EXPECT_EQ(common::testing::Hex("0031"),
            common::Bytes(r->Get(stun::AttrUnknownAttributes)->begin(), r->Get(stun::AttrUnknownAttributes)->end()));
  EXPECT_TRUE(r->VerifyIntegrity(common::AsBytes(creds.Pwd)));
}

TEST(Agent, CapsOnRemoteCandidatesAndPairs) {
  Config c = Net::Controlling();
  c.MaxRemoteCandidates = 3;
  c.MaxPairs = 4;
  Agent agent(c, SteadyTime{});
  agent.AddLocalCandidate({Host(Addr("10.0.0.1", 1)), 0, Addr("10.0.0.1", 1)}, SteadyTime{});
  agent.AddLocalCandidate({Host(Addr("10.0.0.2", 1)), 1, Addr("10.0.0.2", 1)}, SteadyTime{});
  for (uint16_t port = 1; port <= 3; ++port) {
    ASSERT_TRUE(agent.AddRemoteCandidate(Host(Addr("10.1.0.1", port), std::to_string(port)), SteadyTime{}));
  }
  EXPECT_EQ(ErrorOf(agent.AddRemoteCandidate(Host(Addr("10.1.0.1", 4)), SteadyTime{})), "too many remote candidates");
  EXPECT_EQ(agent.Stats().RemoteCandidatesRefused, 1u);
  // Component 2 and other generations are ignored without an error.
  Candidate rtcp = Host(Addr("10.1.0.1", 9));
  rtcp.Component = 2;
  EXPECT_TRUE(agent.AddRemoteCandidate(rtcp, SteadyTime{}));
  // Six possible pairs, four kept: the checks stop at four.
  ASSERT_TRUE(agent.SetRemoteCredentials({"ufrag", "passwordpasswordpassword"}, SteadyTime{}));
  SteadyTime now{};
  std::set<std::string> checked;
  for (int i = 0; i < 20; ++i) {
    agent.HandleTimeout(now);
    while (auto t = agent.PollTransmit()) checked.insert(t->Source.String() + ">" + t->Destination.String());
    now += 50ms;
  }
  EXPECT_EQ(checked.size(), 4u);
}

TEST(Candidate, TextRoundTrip) {
  struct Case {
    std::string text;
    std::string marshalled;  // "" when the same
    std::string error;
  };
  const Case cases[] = {
      {"candidate:1 1 udp 2130706431 192.0.2.1 8189 typ host", "1 1 udp 2130706431 192.0.2.1 8189 typ host", ""},
      {"842163049 1 UDP 1677729535 203.0.113.7 61000 typ srflx raddr 10.0.0.5 rport 61000 generation 0 ufrag a1B2",
       "842163049 1 udp 1677729535 203.0.113.7 61000 typ srflx raddr 10.0.0.5 rport 61000", ""},
      {"3 1 tcp 1671430143 2001:db8::5 8189 typ host tcptype passive", "", ""},
      {"4 1 tcp 1518280447 10.0.0.5 9 typ host tcptype active", "", ""},
      {"5 1 udp 16777215 198.51.100.9 3478 typ relay raddr 203.0.113.7 rport 61000", "", ""},
      {"1 1 udp 2130706431 4f1c2a9e-1b0f-4b8e-9f3e-2d1c0e6a7b55.local 8189 typ host", "",
       "unsupported candidate address: \"4f1c2a9e-1b0f-4b8e-9f3e-2d1c0e6a7b55.local\""},
      {"1 1 udp 2130706431 192.0.2.1 8189 typ", "", "invalid candidate: fewer than 8 fields"},
      {"1 1 sctp 2130706431 192.0.2.1 8189 typ host", "", "invalid candidate: transport"},
      {"1 0 udp 2130706431 192.0.2.1 8189 typ host", "", "invalid candidate: component"},
      {"1 1 udp 2130706431 192.0.2.1 65536 typ host", "", "invalid candidate: port"},
      {"1 1 udp 0 192.0.2.1 1 typ host", "", "invalid candidate: priority"},
      {"1 1 udp 1 192.0.2.1 1 type host", "", "invalid candidate: no typ"},
      {"1 1 udp 1 192.0.2.1 1 typ nat", "", "invalid candidate: type"},
      {"1 1 tcp 1 192.0.2.1 1 typ host", "", "invalid candidate: tcp without tcptype"},
      {"f\xc3\xb6 1 udp 1 192.0.2.1 1 typ host", "", "invalid candidate: foundation"},
      {std::string(1025, '1'), "", "invalid candidate: too long"},
  };
  for (const auto& c : cases) {
    auto got = ParseCandidate(c.text);
    EXPECT_EQ(ErrorOf(got), c.error) << c.text;
    if (got) {
      EXPECT_EQ(got->Marshal(), c.marshalled.empty() ? c.text : c.marshalled);
    }
  }
  EXPECT_EQ(ParseCandidate(cases[1].text)->Ufrag, "a1B2");
}

TEST(Candidate, Priorities) {
  // The fixed priorities of the shared listeners' host candidates.
  EXPECT_EQ(CandidatePriority(CandidateType::Host, Transport::UDP, 65535), 2130706431u);
  EXPECT_EQ(CandidatePriority(CandidateType::Host, Transport::TCP, TCPLocalPreference(TCPType::Passive)), 1671430143u);
  // RFC 8445 section 6.1.2.3, with the controlling side's candidate first.
  EXPECT_EQ(PairPriority(2, 1), (uint64_t{1} << 32) + 4 + 1);
  EXPECT_EQ(PairPriority(1, 2), (uint64_t{1} << 32) + 4);
}

}  // namespace
}  // namespace webrtclib::ice

namespace webrtclib::ice {
namespace {

size_t Count(const std::vector<Event>& events, size_t (*pred)(const Event&)) {
  size_t n = 0;
  for (const auto& e : events) n += pred(e);
  return n;
}

std::vector<Event> Events(Agent& a) {
  std::vector<Event> out;
  while (auto e = a.PollEvent()) out.push_back(std::move(*e));
  return out;
}

size_t IsComplete(const Event& e) { return std::holds_alternative<event::GatheringComplete>(e) ? 1 : 0; }

// A STUN server's answer adds a server-reflexive candidate and ends the
// gathering; a server that never answers ends it at STUNGatherTimeout.
TEST(AgentGathering, ServerReflexiveAnswerAndTimeOut) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers" : "silent");
    SteadyTime now{};
    Agent agent(Config{}, now);
    const Address base = Addr("10.0.0.1", 1000);
    const Address server = Addr("10.9.0.1", 3478);
    agent.AddLocalCandidate({Host(base), 0, base}, now);
    (void)Events(agent);
    agent.AddServerReflexiveQuery(0, base, server, now);
    agent.EndOfLocalCandidates();
    size_t sent = 0;
    std::optional<stun::TransactionID> id;
    while (auto t = agent.PollTransmit()) {
      ++sent;
      id = stun::Parse(t->Data)->TransactionID;
    }
    if (answers) {
      stun::Builder res(stun::MethodBinding, stun::Class::SuccessResponse, *id);
      res.AddXorAddress(stun::AttrXorMappedAddress, Addr("203.0.113.5", 40000));
      // The same answer from elsewhere than the server is ignored.
      EXPECT_EQ(agent.HandlePacket(0, base, Addr("10.9.0.2", 3478), res.Bytes(), now), Received::Stun);
      EXPECT_TRUE(Events(agent).empty());
      ASSERT_EQ(agent.HandlePacket(0, base, server, res.Bytes(), now), Received::Stun);
      auto events = Events(agent);
      ASSERT_EQ(events.size(), 2u);
      const auto& c = std::get<event::LocalCandidate>(events[0]).Cand;
      EXPECT_EQ(c.Type, CandidateType::ServerReflexive);
      EXPECT_EQ(c.Addr, Addr("203.0.113.5", 40000));
      EXPECT_EQ(c.Related, base);
      EXPECT_EQ(c.Marshal().substr(c.Marshal().find(" udp ")),
                " udp " + std::to_string(c.Priority) + " 203.0.113.5 40000 typ srflx raddr 10.0.0.1 rport 1000");
      EXPECT_TRUE(std::holds_alternative<event::GatheringComplete>(events[1]));
      continue;
    }
    // Asked again and again, and given up at 5 s.
    while (agent.NextDeadline() && *agent.NextDeadline() < SteadyTime{} + 5s) {
      now = *agent.NextDeadline();
      agent.HandleTimeout(now);
      while (agent.PollTransmit()) ++sent;
      EXPECT_EQ(Count(Events(agent), IsComplete), 0u);
    }
    EXPECT_GE(sent, 4u);
    ASSERT_TRUE(agent.NextDeadline());
    EXPECT_EQ(*agent.NextDeadline(), SteadyTime{} + 5s);
    agent.HandleTimeout(SteadyTime{} + 5s);
    EXPECT_EQ(Count(Events(agent), IsComplete), 1u);
    EXPECT_FALSE(agent.NextDeadline());
  }
}

}  // namespace
}  // namespace webrtclib::ice
