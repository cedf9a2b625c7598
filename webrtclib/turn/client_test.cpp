/*
 * Drives the client engine by hand, with no socket and no real clock: a scripted server parses
 * what PollTransmit gives, builds a reply from the request's method and transaction ID, and passes
 * it to HandleMessage with a time the test picks. Results are then read from the event queue, the
 * state and the counters. Order matters, since a request must be taken before it can be answered
 * and both queues are emptied by reading them. The last two tests cover the stream framer and the
 * server URL parser on their own.
 */
#include "webrtclib/turn/client.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "webrtclib/turn/url.hpp"

namespace webrtclib::turn {
namespace {

using namespace std::chrono_literals;
using common::testing::ErrorOf;

Address Addr(std::string_view ip, uint16_t port) { return *Address::Parse(ip, port); }

// The three addresses differ in both IP and port, so a mix-up of relayed, mapped and peer address
// shows in the comparisons.
const Address kRelayed = Addr("198.51.100.7", 50000);
const Address kMapped = Addr("203.0.113.9", 40000);
const Address kPeer = Addr("192.0.2.44", 6000);

// A TURN server in a few lines: it answers what the test tells it to.
class Server {
 public:
  std::string realm = "R";
  // Tests change this between messages to make a nonce stale. The key does not depend on it, so
  // requests still verify with Key() after a change.
  std::string nonce = "n1";
  std::string user = "1700000000:abcdefghij0123456789";
  std::string password = "secret";
  // Computed on each call, so it follows the current user, realm and password.
  common::Bytes Key() const { return stun::LongTermKey(user, realm, password); }

  // Consumes exactly one queued message. The checks are EXPECTs, so with nothing queued the test
  // is marked failed but goes on with a default message.
  stun::Message Take(Client& c) {
    auto t = c.PollTransmit();
    EXPECT_TRUE(t);
    // Held in a member so that the parsed bytes outlive this call; the next Take replaces them.
    last_ = t.value_or(common::Bytes{});
    auto m = stun::Parse(last_);
    EXPECT_TRUE(m) << ErrorOf(m);
    return m.value_or(stun::Message{});
  }
  // Carries no integrity, for 401 and 438 alike, and the client is expected to act on both. Realm
  // and nonce are read at the time of the call, so a test that wants a new nonce sets it first.
  common::Bytes Challenge(const stun::Message& req, int code = 401) {
    stun::Builder b(req.Method, stun::Class::ErrorResponse, req.TransactionID);
    b.AddErrorCode(code, code == 401 ? "Unauthorized" : "Stale Nonce");
    b.AddString(stun::AttrRealm, realm);
    b.AddString(stun::AttrNonce, nonce);
    return b.Take();
  }
  common::Bytes Success(const stun::Message& req, const std::function<void(stun::Builder&)>& fill = nullptr) {
    stun::Builder b(req.Method, stun::Class::SuccessResponse, req.TransactionID);
    // The extra attributes go in before the integrity, because MESSAGE-INTEGRITY covers just what
    // precedes it.
    if (fill) fill(b);
    b.AddIntegrity(Key());
    return b.Take();
  }
  common::Bytes Allocated(const stun::Message& req) {
    return Success(req, [](stun::Builder& b) {
      b.AddXorAddress(stun::AttrXorRelayedAddress, kRelayed);
      b.AddXorAddress(stun::AttrXorMappedAddress, kMapped);
      // In seconds: 600 puts the first refresh at 300 s, the 5 minutes that the Refreshes test
      // expects.
      b.AddU32(stun::AttrLifetime, 600);
    });
  }
  // Allocates: the unsigned request is challenged, the signed one granted.
  void Allocate(Client& c, SteadyTime now) {
    auto first = Take(c);
    // A failed ASSERT returns from this helper, not from the test that called it.
    ASSERT_TRUE(first.Is(stun::MethodAllocate, stun::Class::Request));
    // The client cannot sign yet: the key needs the realm, which arrives with the challenge.
    EXPECT_FALSE(first.Has(stun::AttrMessageIntegrity));
    c.HandleMessage(Challenge(first), now);
    auto second = Take(c);
    ASSERT_TRUE(second.Is(stun::MethodAllocate, stun::Class::Request));
    EXPECT_EQ(second.GetString(stun::AttrUsername), user);
    EXPECT_EQ(second.GetString(stun::AttrNonce), nonce);
    EXPECT_TRUE(second.VerifyIntegrity(Key()));
    // Leaves an Allocated event in the queue; a test that counts later events has to drain it
    // first.
    c.HandleMessage(Allocated(second), now);
  }

 private:
  common::Bytes last_;
};

Config Settings(const Server& s, bool reliable = false) {
  Config c;
  c.Username = s.user;
  c.Password = s.password;
  c.Reliable = reliable;
  return c;
}

// Empties the queue, so a second call returns just what has happened since.
std::vector<Event> Events(Client& c) {
  std::vector<Event> out;
  while (auto e = c.PollEvent()) out.push_back(std::move(*e));
  return out;
}

// Drains the events too, and gives the first failure's text, or "" without one, which matches none
// of the expected errors.
std::string FailureOf(Client& c) {
  for (const auto& e : Events(c)) {
    if (auto* f = std::get_if<event::Failed>(&e)) return std::string(f->Reason.Message());
  }
  return "";
}

TEST(TURNClient, AllocatesWithLongTermCredentials) {
  Server s;
  SteadyTime now{};
  Client c(Settings(s), now);
  s.Allocate(c, now);
  auto events = Events(c);
  ASSERT_EQ(events.size(), 1u);
  auto& a = std::get<event::Allocated>(events[0]);
  EXPECT_EQ(a.Relayed, kRelayed);
  EXPECT_EQ(a.Mapped, kMapped);
  EXPECT_EQ(c.GetState(), State::Allocated);
}

// The failures that end an allocation, each alone.
TEST(TURNClient, Failures) {
  struct Case {
    std::string name;
    // The time is passed by reference because a case may move the clock forward.
    std::function<void(Server&, Client&, SteadyTime&)> run;
    std::string error;
  };
  const Case cases[] = {
      {"wrong password",
       [](Server& s, Client& c, SteadyTime& now) {
         auto first = s.Take(c);
         c.HandleMessage(s.Challenge(first), now);
         auto second = s.Take(c);
         // A 401 to a request that was already signed must end the attempt; answering it with the
         // same credentials again would never finish.
         c.HandleMessage(s.Challenge(second), now);  // the key was wrong
       },
       "TURN allocation failed: unauthorized (401 Unauthorized)"},
      {"endless 438",
       [](Server& s, Client& c, SteadyTime& now) {
         auto req = s.Take(c);
         c.HandleMessage(s.Challenge(req), now);
         // Four rounds with a limit of 3: the 438s bringing n2, n3 and n4 are each followed by
         // another request, and the one bringing n5 ends in failure. A client that gave up sooner
         // would leave Take with nothing to read.
         for (int i = 0; i < MaxStaleNonceRetries + 1; ++i) {
           req = s.Take(c);
           s.nonce = "n" + std::to_string(i + 2);
           c.HandleMessage(s.Challenge(req, 438), now);
         }
       },
       "TURN allocation failed: stale nonce"},
      {"truncated XOR-RELAYED-ADDRESS",
       [](Server& s, Client& c, SteadyTime& now) {
         auto req = s.Take(c);
         c.HandleMessage(s.Challenge(req), now);
         req = s.Take(c);
         // Three bytes, where even an IPv4 address attribute needs eight. The response around it
         // is correctly signed, so the failure comes from the address and not from the integrity
         // check.
         const uint8_t cut[] = {0x00, 0x01, 0xe1};
         c.HandleMessage(s.Success(req, [&](stun::Builder& b) { b.Add(stun::AttrXorRelayedAddress, cut); }), now);
       },
       "TURN allocation failed: no valid XOR-RELAYED-ADDRESS"},
      {"quota",
       [](Server& s, Client& c, SteadyTime& now) {
         auto req = s.Take(c);
         // Sent in answer to the first, unsigned request, so this refusal needs no integrity. Its
         // code and reason phrase end up in the failure text.
         stun::Builder b(req.Method, stun::Class::ErrorResponse, req.TransactionID);
         b.AddErrorCode(486, "Allocation Quota Reached");
         c.HandleMessage(b.Bytes(), now);
       },
       "TURN allocation failed: 486 Allocation Quota Reached"},
      {"no answer",
       [](Server&, Client& c, SteadyTime& now) {
         int sent = 0;
         // Jumps from deadline to deadline until the failed client has none left. Draining before
         // each timeout counts the first transmission as well: with 500 ms doubling, the seven go
         // out at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s.
         while (auto d = c.NextDeadline()) {
           while (c.PollTransmit()) ++sent;
           now = *d;
           c.HandleTimeout(now);
         }
         EXPECT_EQ(sent, 7);
       },
       "TURN allocation failed: the server does not answer"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new server per case, since a case may change the nonce.
    Server s;
    SteadyTime now{};
    Client c(Settings(s), now);
    k.run(s, c, now);
    EXPECT_EQ(FailureOf(c), k.error);
    EXPECT_EQ(c.GetState(), State::Failed);
    // A failed client must leave no timer armed, or a driver that sleeps until the next deadline
    // would keep waking for it.
    EXPECT_FALSE(c.NextDeadline());
  }
}

// A success that is not signed with the credentials is dropped: it could be
// anyone's.
TEST(TURNClient, UnsignedSuccessIsDropped) {
  Server s;
  SteadyTime now{};
  Client c(Settings(s), now);
  auto req = s.Take(c);
  c.HandleMessage(s.Challenge(req), now);
  req = s.Take(c);
  // The transaction ID and the relayed address are both good, so the missing integrity is the one
  // reason to drop it.
  stun::Builder forged(req.Method, stun::Class::SuccessResponse, req.TransactionID);
  forged.AddXorAddress(stun::AttrXorRelayedAddress, kRelayed);
  c.HandleMessage(forged.Bytes(), now);
  EXPECT_EQ(c.Stats().BadIntegrity, 1u);
  EXPECT_EQ(c.GetState(), State::Allocating);
  // The real answer to the same request still has to work: dropping the forged one must leave the
  // transaction pending.
  c.HandleMessage(s.Allocated(req), now);
  EXPECT_EQ(c.GetState(), State::Allocated);
}

// Data to a peer binds a channel first (queued until then); afterwards it
// goes as ChannelData, padded on a stream; ChannelData and Data indications
// from the peer come out as its data; lying lengths and strangers are
// dropped.
TEST(TURNClient, ChannelsAndData) {
  for (bool reliable : {false, true}) {
    SCOPED_TRACE(reliable ? "stream" : "udp");
    Server s;
    SteadyTime now{};
    Client c(Settings(s, reliable), now);
    s.Allocate(c, now);
    (void)Events(c);
    // Six bytes, deliberately not a multiple of 4, so padding shows on a stream: 4 of header and 6
    // of data make 10, padded to 12.
    const common::Bytes hello = {0x80, 'h', 'e', 'l', 'l', 'o'};
    c.Send(kPeer, hello, now);
    // The second datagram must join the queue and not start another bind; the check below that
    // nothing else is sent covers both.
    c.Send(kPeer, hello, now);
    auto bind = s.Take(c);
    ASSERT_TRUE(bind.Is(stun::MethodChannelBind, stun::Class::Request));
    EXPECT_EQ(bind.GetXorAddress(stun::AttrXorPeerAddress), kPeer);
    // The channel number fills the upper 16 bits of the attribute, with the lower 16 zero: 0x4000
    // becomes 0x40000000.
    EXPECT_EQ(bind.GetU32(stun::AttrChannelNumber), uint32_t{FirstChannel} << 16);
    EXPECT_TRUE(bind.VerifyIntegrity(s.Key()));
    EXPECT_FALSE(c.PollTransmit());  // the data waits for the channel
    c.HandleMessage(s.Success(bind), now);
    for (int i = 0; i < 2; ++i) {
      auto d = c.PollTransmit();
      ASSERT_TRUE(d);
      // The length field stays 6 in both forms, as padding is not counted in it.
      const common::Bytes expected = reliable
                                         ? common::Bytes{0x40, 0x00, 0x00, 0x06, 0x80, 'h', 'e', 'l', 'l', 'o', 0, 0}
                                         : common::Bytes{0x40, 0x00, 0x00, 0x06, 0x80, 'h', 'e', 'l', 'l', 'o'};
      EXPECT_EQ(*d, expected);
    }
    // From the peer.
    c.HandleMessage(common::Bytes{0x40, 0x00, 0x00, 0x02, 0x80, 0x01, 0, 0}, now);
    // Announces 9 bytes but carries 2, so it counts as Malformed.
    c.HandleMessage(common::Bytes{0x40, 0x00, 0x00, 0x09, 0x80, 0x01}, now);  // the length lies
    // Well formed, but channel 0x4001 was never bound, so it counts as UnknownPeer and not as
    // Malformed.
    c.HandleMessage(common::Bytes{0x40, 0x01, 0x00, 0x01, 0x80}, now);        // no such channel
    // The server may still use a Data indication after the channel is bound, so both ways in must
    // work side by side. Indications are not signed.
    stun::Builder ind(stun::MethodData, stun::Class::Indication, stun::NewTransactionID());
    ind.AddXorAddress(stun::AttrXorPeerAddress, kPeer);
    ind.Add(stun::AttrData, common::Bytes{0x80, 0x02});
    c.HandleMessage(ind.Bytes(), now);
    stun::Builder stranger(stun::MethodData, stun::Class::Indication, stun::NewTransactionID());
    stranger.AddXorAddress(stun::AttrXorPeerAddress, Addr("192.0.2.99", 1));
    stranger.Add(stun::AttrData, common::Bytes{0x80, 0x03});
    c.HandleMessage(stranger.Bytes(), now);
    auto events = Events(c);
    ASSERT_EQ(events.size(), 2u);
    // The message carried two more zero bytes; the payload is cut by the length field, over UDP as
    // well as on a stream.
    EXPECT_EQ(std::get<event::PeerData>(events[0]).Data, (common::Bytes{0x80, 0x01}));
    EXPECT_EQ(std::get<event::PeerData>(events[1]).Data, (common::Bytes{0x80, 0x02}));
    EXPECT_EQ(std::get<event::PeerData>(events[1]).Peer, kPeer);
    EXPECT_EQ(c.Stats().Malformed, 1u);
    // One for the unbound channel and one for the indication from the stranger.
    EXPECT_EQ(c.Stats().UnknownPeer, 2u);
    EXPECT_EQ(c.GetState(), State::Allocated);
  }
}

// Refreshes on a virtual clock: the allocation at half its lifetime, the
// permission every 4 minutes, the channel every 9; a new nonce on the way
// is taken.
TEST(TURNClient, Refreshes) {
  Server s;
  const SteadyTime start{};
  SteadyTime now = start;
  Client c(Settings(s), now);
  s.Allocate(c, now);
  c.Send(kPeer, common::Bytes{0x80}, now);
  auto bind = s.Take(c);
  c.HandleMessage(s.Success(bind), now);
  // Throws away the queued datagram, which now goes out as ChannelData; the loop below parses all
  // it takes as STUN and would fail on it.
  while (c.PollTransmit()) {
  }
  std::vector<std::pair<Duration, uint16_t>> seen;  // when, which method
  bool stale_once = true;
  while (now < start + 20min) {
    // The clock moves straight to the client's own deadline, so the times recorded are exactly
    // those it asked for.
    now = *c.NextDeadline();
    c.HandleTimeout(now);
    // A retry queued by HandleMessage is picked up by this same loop, before the clock moves
    // again.
    while (auto t = c.PollTransmit()) {
      auto m = stun::Parse(*t);
      ASSERT_TRUE(m);
      ASSERT_TRUE(m->VerifyIntegrity(s.Key()));
      if (m->Method == stun::MethodRefresh && stale_once) {
        // The server's nonce went stale: the refresh comes again with the new one.
        stale_once = false;
        s.nonce = "n2";
        c.HandleMessage(s.Challenge(*m, 438), now);
        continue;
      }
      // Reached just for requests that get a success, so the refresh refused with 438 at 5 minutes
      // is listed once, through its retry.
      seen.emplace_back(now - start, m->Method);
      c.HandleMessage(s.Success(*m,
                                [&](stun::Builder& b) {
                                  // Grants another 600 s, which puts the next refresh 5 minutes
                                  // later.
                                  if (m->Method == stun::MethodRefresh) b.AddU32(stun::AttrLifetime, 600);
                                }),
                      now);
    }
  }
  // Binding a channel also renews the permission, so the channel refresh at 9 minutes moves the
  // next permission from 12 to 13. The one at 18 likewise moves it from 21 to 22, beyond the end
  // of the run.
  const std::vector<std::pair<Duration, uint16_t>> expected = {
      {4min, stun::MethodCreatePermission}, {5min, stun::MethodRefresh},
      {8min, stun::MethodCreatePermission}, {9min, stun::MethodChannelBind},
      {10min, stun::MethodRefresh},         {13min, stun::MethodCreatePermission},
      {15min, stun::MethodRefresh},         {17min, stun::MethodCreatePermission},
      {18min, stun::MethodChannelBind},     {20min, stun::MethodRefresh},
  };
  EXPECT_EQ(seen, expected);
  // The refreshes at 5, 10, 15 and 20 minutes; the stale attempt is not counted.
  EXPECT_EQ(c.Stats().Refreshes, 4u);
  EXPECT_EQ(c.Stats().PermissionRefreshes, 4u);
  EXPECT_EQ(c.Stats().ChannelRefreshes, 2u);
  EXPECT_EQ(c.GetState(), State::Allocated);
  // Closing gives the allocation up.
  c.Close(now);
  auto bye = s.Take(c);
  EXPECT_TRUE(bye.Is(stun::MethodRefresh, stun::Class::Request));
  EXPECT_EQ(bye.GetU32(stun::AttrLifetime), 0u);
  // The goodbye is still unanswered here, yet no deadline remains: it is sent once and not
  // repeated.
  EXPECT_FALSE(c.NextDeadline());
}

TEST(TURNStreamFramer, SplitsAtEveryByte) {
  stun::Builder b(stun::MethodData, stun::Class::Indication, stun::NewTransactionID());
  b.AddXorAddress(stun::AttrXorPeerAddress, kPeer);
  b.Add(stun::AttrData, common::Bytes{1, 2, 3});
  common::Bytes stream = b.Bytes();
  // Three bytes of data plus one of padding, 8 bytes in all with the header.
  const common::Bytes channel = {0x40, 0x00, 0x00, 0x03, 9, 9, 9, 0};
  stream.insert(stream.end(), channel.begin(), channel.end());
  // Cuts at 0 and at the full size are included, so one of the two parts is empty and appending
  // nothing is covered too.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    StreamFramer f;
    std::vector<common::Bytes> got;
    for (auto part : {common::ByteView(stream).first(cut), common::ByteView(stream).subspan(cut)}) {
      f.Append(part);
      while (true) {
        auto m = f.Next();
        ASSERT_TRUE(m);
        // An empty optional means that more bytes are needed; it is not an error, which the ASSERT
        // above would catch.
        if (!*m) break;
        got.push_back(**m);
      }
    }
    ASSERT_EQ(got.size(), 2u) << cut;
    EXPECT_EQ(got[0], b.Bytes());
    // The framer hands the padding on with the message, so whoever reads it has to go by the
    // length field.
    EXPECT_EQ(got[1], channel);
  }
  StreamFramer bad;
  // The top two bits are 10, while STUN starts with 00 and channel numbers from 0x4000 to 0x4FFF
  // with 01. Four bytes are enough to reject the stream without waiting for more.
  bad.Append(common::Bytes{0x80, 0, 0, 0});
  EXPECT_EQ(ErrorOf(bad.Next()), "invalid TURN stream");
}

TEST(ServerURL, Forms) {
  struct Case {
    std::string url;
    std::string canonical;  // "" when it fails
    std::string error;
  };
  // The canonical form spells out the defaults: port 3478, or 5349 for the TLS schemes, and for
  // TURN a transport, which is udp for turn and tcp for turns. An IPv6 host needs brackets because
  // its colons could not be told from the one before the port.
  const Case cases[] = {
      {"stun:stun.example.org", "stun:stun.example.org:3478", ""},
      {"stuns:stun.example.org", "stuns:stun.example.org:5349", ""},
      {"turn:127.0.0.1:3479", "turn:127.0.0.1:3479?transport=udp", ""},
      {"turn:[2001:db8::1]?transport=tcp", "turn:[2001:db8::1]:3478?transport=tcp", ""},
      {"turns:relay.example.org", "turns:relay.example.org:5349?transport=tcp", ""},
      {"http:x", "", "invalid ICE server URL \"http:x\": unknown scheme"},
      {"turn:", "", "invalid ICE server URL \"turn:\": no host"},
      {"turn:h:0", "", "invalid ICE server URL \"turn:h:0\": bad port"},
      {"turn:h:70000", "", "invalid ICE server URL \"turn:h:70000\": bad port"},
      {"turn:2001:db8::1", "", "invalid ICE server URL \"turn:2001:db8::1\": IPv6 address without brackets"},
      {"stun:h?transport=udp", "", "invalid ICE server URL \"stun:h?transport=udp\": a query on a STUN URL"},
      {"turn:h?transport=sctp", "", "invalid ICE server URL \"turn:h?transport=sctp\": unknown transport"},
      {"turns:h?transport=udp", "", "invalid ICE server URL \"turns:h?transport=udp\": turns over udp"},
      {"turn:[[2d!0.0..1;]", "", "invalid ICE server URL \"turn:[[2d!0.0..1;]\": bad IPv6 address"},
      {"turn:a@b", "", "invalid ICE server URL \"turn:a@b\": bad host"},
  };
  for (const auto& k : cases) {
    auto u = ParseServerURL(k.url);
    // Checked for good URLs as well, where the expected error is empty, so a URL that wrongly
    // parses or wrongly fails is caught here.
    EXPECT_EQ(ErrorOf(u), k.error) << k.url;
    if (u) {
      EXPECT_EQ(u->String(), k.canonical);
    }
  }
}

}  // namespace
}  // namespace webrtclib::turn
