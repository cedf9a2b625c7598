#include "internal/protocols/quic/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <random>
#include <set>

#include "internal/protocols/quic/test_peers.hpp"

namespace velm::protocols::quic {
namespace {

using namespace std::chrono_literals;

// One end of the link: an engine and what reached it.
struct End : EngineHandler {
  std::unique_ptr<Engine> engine;
  bool handshake_done = false;
  std::map<StreamID, common::Bytes> data;
  std::set<StreamID> finished;
  std::vector<StreamID> opened;
  std::vector<std::pair<StreamID, uint64_t>> to_consume;
  std::vector<StreamID> closed;
  std::set<StreamID> progressed;  // OnStreamSent
  int credit = 0;
  std::vector<common::Bytes> datagrams;

  void OnHandshakeDone() override { handshake_done = true; }
  void OnStreamOpen(StreamID id) override { opened.push_back(id); }
  void OnStreamData(StreamID id, common::ByteView d, bool fin) override {
    auto& b = data[id];
    b.insert(b.end(), d.begin(), d.end());
    if (fin) finished.insert(id);
    to_consume.emplace_back(id, d.size());
  }
  void OnStreamClose(StreamID id, std::optional<uint64_t>) override { closed.push_back(id); }
  void OnStreamSent(StreamID id) override { progressed.insert(id); }
  void OnStreamCredit(bool) override { ++credit; }
  void OnDatagram(common::ByteView d) override { datagrams.emplace_back(d.begin(), d.end()); }
};

// A link of two engines on a virtual clock, with seeded loss, reordering
// (a random extra delay) and duplication.
class Link {
 public:
  struct Faults {
    double loss = 0;
    double duplicate = 0;
    double reorder = 0;
    // Each call reads a time up to this much before the link's (a thread
    // that read the clock, then waited for the connection's lock).
    std::chrono::nanoseconds skew{0};
  };

  Link(Faults faults, TransportConfig transport, uint32_t seed = 7) : faults_(faults), rng_(seed) {
    client_addr_ = platform::SocketAddress::Parse("127.0.0.1:40000");
    server_addr_ = platform::SocketAddress::Parse("127.0.0.1:4433");
    auto cert = testing::TestCertificate();
    server_params_.Credentials = *ServerCredentials::From(*cert);
    server_params_.ALPN = {"h3"};
    server_params_.Transport = transport;
    server_params_.Local = server_addr_;
    server_params_.ResetSecret = secret_;
    ClientParams cp;
    cp.ALPN = {"h3"};
    cp.Transport = transport;
    cp.Local = client_addr_;
    cp.Remote = server_addr_;
    cp.ResetSecret = secret_;
    // The client trusts the server's pair by its fingerprint.
    cp.Pin = tls::Config{.Fingerprint = cert->LeafFingerprint()};
    client_params_ = cp;
  }

  ClientParams& Client() { return client_params_; }
  void Start() {
    auto e = Engine::NewClient(client_params_, &client, clock.Now());
    ASSERT_TRUE(e) << e.error().Message();
    client.engine = std::move(*e);
  }

  // Runs until `done` holds or the virtual time passed `limit`.
  template <typename Done>
  bool RunUntil(Done done, std::chrono::nanoseconds limit) {
    const auto end = clock.Now() + limit;
    while (!done()) {
      if (clock.Now() > end) return false;
      Step();
    }
    return true;
  }

  // One round: both ends write, due packets are delivered, reads give their
  // credit back; with nothing to do, the time moves to the next event.
  void Step() {
    const auto now = clock.Now();
    bool active = WriteAll(Skewed(now));
    while (!queue_.empty() && queue_.front().at <= now) {
      Packet p = std::move(queue_.front());
      queue_.pop_front();
      Deliver(p, Skewed(now));
      active = true;
    }
    for (End* end : {&client, &server}) {
      if (!end->engine) continue;
      for (auto [id, n] : end->to_consume) end->engine->Consumed(id, n);
      end->to_consume.clear();
    }
    if (active) return;
    // Nothing moved: go to the next expiry or delivery.
    std::optional<common::SteadyTime> next;
    for (End* end : {&client, &server}) {
      if (!end->engine) continue;
      if (auto t = end->engine->Expiry()) next = next ? std::min(*next, *t) : *t;
    }
    if (!queue_.empty()) next = next ? std::min(*next, queue_.front().at) : queue_.front().at;
    if (!next) {
      clock.Advance(1s);
      return;
    }
    if (*next > now) clock.AdvanceTo(*next);
    for (End* end : {&client, &server}) {
      if (!end->engine) continue;
      if (auto t = end->engine->Expiry(); t && *t <= clock.Now()) end->engine->HandleExpiry(clock.Now());
    }
  }

  // The client writes as if at `at`, a time read before that of an earlier
  // write (as by a thread that read the clock, then waited for the lock).
  void ClientWritesAt(common::SteadyTime at) {
    client.engine->Write(at, [&](const platform::SocketAddress&, common::ByteView packets, size_t segment) {
      for (size_t off = 0; off < packets.size(); off += segment) {
        const size_t n = std::min(segment, packets.size() - off);
        Queue(true, common::Bytes(packets.begin() + off, packets.begin() + off + n), clock.Now());
      }
    });
  }

  [[nodiscard]] bool InFlight() const { return !queue_.empty(); }

  common::ManualClock clock;
  End client;
  End server;
  uint64_t sent_packets = 0;
  // Both ends are told of the end of each read (Engine::Received), as
  // their driver does.
  bool hold_acks = false;

 private:
  struct Packet {
    common::SteadyTime at;
    bool to_server;
    common::Bytes bytes;
  };

  common::SteadyTime Skewed(common::SteadyTime now) {
    if (faults_.skew == 0ns) return now;
    return now - std::chrono::nanoseconds(rng_() % static_cast<uint64_t>(faults_.skew.count()));
  }

  bool WriteAll(common::SteadyTime now) {
    const uint64_t before = sent_packets;
    for (End* end : {&client, &server}) {
      if (!end->engine) continue;
      const bool to_server = end == &client;
      end->engine->Write(now, [&](const platform::SocketAddress&, common::ByteView packets, size_t segment) {
        for (size_t off = 0; off < packets.size(); off += segment) {
          const size_t n = std::min(segment, packets.size() - off);
          Queue(to_server, common::Bytes(packets.begin() + off, packets.begin() + off + n), now);
        }
      });
    }
    return sent_packets != before;
  }

  void Queue(bool to_server, common::Bytes bytes, common::SteadyTime now) {
    ++sent_packets;
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < faults_.loss) return;
    auto delay = 5ms + (u(rng_) < faults_.reorder ? std::chrono::microseconds(rng_() % 8000) : 0us);
    const int copies = u(rng_) < faults_.duplicate ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      Packet p{now + delay, to_server, bytes};
      auto pos = std::upper_bound(queue_.begin(), queue_.end(), p.at,
                                  [](common::SteadyTime t, const Packet& q) { return t < q.at; });
      queue_.insert(pos, std::move(p));
    }
  }

  void Deliver(const Packet& p, common::SteadyTime now) {
    if (p.to_server) {
      if (!server.engine) {
        server_params_.Remote = client_addr_;
        auto e = Engine::NewServer(p.bytes, server_params_, &server, now);
        if (!e) return;
        server.engine = std::move(*e);
      }
      server.engine->Receive(p.bytes, client_addr_, now);
      if (hold_acks) server.engine->Received(now);
    } else if (client.engine) {
      client.engine->Receive(p.bytes, server_addr_, now);
      if (hold_acks) client.engine->Received(now);
    }
  }

  Faults faults_;
  std::mt19937 rng_;
  std::deque<Packet> queue_;
  const uint8_t secret_[32] = {1, 2, 3};
  platform::SocketAddress client_addr_;
  platform::SocketAddress server_addr_;
  ServerParams server_params_;
  ClientParams client_params_;
};

TransportConfig SmallLimits() {
  TransportConfig t;
  t.MaxStreamsUni = 10;
  t.MaxStreamsBidi = 10;
  return t;
}

common::SharedBytes Payload(size_t index, size_t size) {
  common::Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((index * 31 + i * 7) & 0xff);
  return common::SharedBytes(std::move(b));
}

// The link with every fault at once: each of 10,000 unidirectional streams
// of 1 B to 64 KiB (sizes spread evenly on a log scale) arrives whole, the
// peer granting 10 streams at a time and more as each of its streams closes.
TEST(Engine, ManyStreamsOverLossyLink) {
  Link link({.loss = 0.02, .duplicate = 0.01, .reorder = 0.05}, SmallLimits());
  link.Start();
  ASSERT_TRUE(link.RunUntil([&] { return link.client.handshake_done && link.server.handshake_done; }, 10s));
  EXPECT_EQ(link.client.engine->ALPN(), "h3");

  constexpr size_t kStreams = 10000;
  std::mt19937 rng(11);
  std::map<StreamID, size_t> sent;  // stream -> index
  std::vector<size_t> sizes(kStreams);
  for (size_t i = 0; i < kStreams; ++i) {
    sizes[i] = static_cast<size_t>(std::exp(std::uniform_real_distribution<double>(0, std::log(65536.0))(rng)));
  }
  sizes[0] = 1;
  sizes[1] = 65536;
  size_t next = 0;
  size_t limited = 0;
  size_t server_closed_seen = 0;
  const bool ok = link.RunUntil(
      [&] {
        // Open while the peer allows it.
        while (next < kStreams) {
          auto id = link.client.engine->OpenStream(false);
          if (!id) {
            EXPECT_TRUE(id.error().Is(ErrStreamLimit)) << id.error().Message();
            ++limited;
            break;
          }
          const common::SharedBytes p = Payload(next, sizes[next]);
          EXPECT_TRUE(link.client.engine->Send(*id, std::span(&p, 1), true));
          sent[*id] = next++;
        }
        // The server gives a stream back as each closes.
        auto& closed = link.server.closed;
        for (; server_closed_seen < closed.size(); ++server_closed_seen) link.server.engine->AllowStreams(false, 1);
        return next == kStreams && link.server.finished.size() == kStreams;
      },
      600s);
  ASSERT_TRUE(ok) << "finished " << link.server.finished.size() << " closed " << link.server.closed.size() << " credit "
                  << link.client.credit << " opened " << link.server.opened.size() << " client closed "
                  << link.client.closed.size();
  EXPECT_GT(limited, 0u);  // the limit of 10 was met
  for (const auto& [id, index] : sent) {
    const auto& got = link.server.data[id];
    ASSERT_EQ(got.size(), sizes[index]) << id;
    ASSERT_TRUE(common::SharedBytes(got) == Payload(index, sizes[index])) << id;
  }
}

// Whole streams written at once (SendStream, in several parts) and streams
// opened and written as usual, mixed over a lossy link, each stream's state
// reused by later ones: every stream arrives whole, and the handler hears
// of the progress and close of the usual streams only.
TEST(Engine, WholeStreamsAmongUsualOnes) {
  Link link({.loss = 0.03, .duplicate = 0.01, .reorder = 0.05}, SmallLimits());
  link.Start();
  ASSERT_TRUE(link.RunUntil([&] { return link.client.handshake_done && link.server.handshake_done; }, 10s));
  constexpr size_t kStreams = 600;
  std::map<StreamID, size_t> sent;  // stream -> index
  std::set<StreamID> whole;
  std::vector<common::SharedBytes> payloads;
  size_t next = 0;
  size_t seen = 0;
  ASSERT_TRUE(link.RunUntil(
      [&] {
        while (next < kStreams) {
          // Sizes from 1 B to ~6 KB, split into up to three parts.
          const common::SharedBytes p = Payload(next, 1 + (next * 997) % 6000);
          const size_t cut1 = p.size() / 3;
          const size_t cut2 = p.size() / 2;
          const std::array<common::SharedBytes, 3> parts{p.Slice(0, cut1), p.Slice(cut1, cut2 - cut1),
                                                         p.Slice(cut2, p.size() - cut2)};
          common::Result<StreamID> id = common::Fail(ErrStreamLimit);
          if (next % 3 != 2) {
            id = link.client.engine->SendStream(parts);
            if (id) whole.insert(*id);
          } else if (id = link.client.engine->OpenStream(false); id) {
            EXPECT_TRUE(link.client.engine->Send(*id, parts, true));
          }
          if (!id) {
            EXPECT_TRUE(id.error().Is(ErrStreamLimit)) << id.error().Message();
            break;
          }
          payloads.push_back(p);
          sent[*id] = next++;
        }
        for (; seen < link.server.closed.size(); ++seen) link.server.engine->AllowStreams(false, 1);
        return next == kStreams && link.server.finished.size() == kStreams &&
               link.client.closed.size() == kStreams - whole.size();
      },
      300s));
  for (const auto& [id, index] : sent) {
    ASSERT_TRUE(common::SharedBytes(link.server.data[id]) == payloads[index]) << id;
    const bool closed = std::find(link.client.closed.begin(), link.client.closed.end(), id) != link.client.closed.end();
    EXPECT_EQ(closed, !whole.contains(id)) << id;
    EXPECT_EQ(link.client.progressed.contains(id), !whole.contains(id)) << id;
  }
}

// A packet of control frames alone (here MAX_STREAMS) is acknowledged with
// the next data of ours, or at the hold's end if none comes; one that
// brings stream data is acknowledged at once.
TEST(Engine, AcknowledgementOfControlFramesWaitsForData) {
  Link link({}, SmallLimits());
  link.hold_acks = true;
  link.Start();
  ASSERT_TRUE(link.RunUntil([&] { return link.client.handshake_done && link.server.handshake_done; }, 10s));
  Engine& server = *link.server.engine;
  const auto settled = [&] { return !link.InFlight() && !server.AckHeld(); };
  ASSERT_TRUE(link.RunUntil(settled, 1s));
  const auto received = [&] { return server.Stats().PacketsReceived; };
  const auto sent = [&] { return server.Stats().PacketsSent; };

  for (const bool data_comes : {true, false}) {
    SCOPED_TRACE(data_comes ? "data comes" : "no data");
    const uint64_t before = received();
    link.client.engine->AllowStreams(false, 10);
    ASSERT_TRUE(link.RunUntil([&] { return received() > before; }, 1s));
    const auto at = link.clock.Now();
    const uint64_t sent_at = sent();
    EXPECT_TRUE(server.AckHeld());
    ASSERT_TRUE(server.Expiry());
    EXPECT_EQ(*server.Expiry(), at + Engine::kAckHold);
    if (data_comes) {
      link.clock.Advance(3ms);
      const common::SharedBytes p = Payload(1, 100);
      ASSERT_TRUE(server.SendStream(std::span(&p, 1)));
      ASSERT_TRUE(link.RunUntil([&] { return sent() > sent_at; }, 1s));
      EXPECT_EQ(link.clock.Now(), at + 3ms);  // with the data, not before
      EXPECT_FALSE(server.AckHeld());
    } else {
      ASSERT_TRUE(link.RunUntil([&] { return sent() > sent_at; }, 1s));
      EXPECT_EQ(link.clock.Now(), at + Engine::kAckHold);
    }
    ASSERT_TRUE(link.RunUntil(settled, 1s));
  }

  // The client holds too, once the server's HANDSHAKE_DONE confirmed its
  // handshake.
  const uint64_t client_before = link.client.engine->Stats().PacketsReceived;
  server.AllowStreams(false, 10);
  ASSERT_TRUE(link.RunUntil([&] { return link.client.engine->Stats().PacketsReceived > client_before; }, 1s));
  EXPECT_TRUE(link.client.engine->AckHeld());
  ASSERT_TRUE(link.RunUntil([&] { return !link.InFlight() && !link.client.engine->AckHeld(); }, 1s));

  // Stream data is acknowledged in the write after its read.
  const uint64_t before = received();
  auto id = link.client.engine->OpenStream(false);
  ASSERT_TRUE(id);
  const common::SharedBytes p = Payload(2, 100);
  ASSERT_TRUE(link.client.engine->Send(*id, std::span(&p, 1), true));
  ASSERT_TRUE(link.RunUntil([&] { return received() > before; }, 1s));
  const auto at = link.clock.Now();
  const uint64_t sent_at = sent();
  EXPECT_FALSE(server.AckHeld());
  ASSERT_TRUE(link.RunUntil([&] { return sent() > sent_at; }, 1s));
  EXPECT_EQ(link.clock.Now(), at);
}

// A burst that leaves nothing waiting is no reason to wake at the pacer's
// instant (the wake-up found nothing to do, for nearly every video frame of
// every reader): the expiry is the loss detection's, or the pacer's instant
// kIdlePaceDelay late. What is queued later goes at once, and everything
// arrives.
TEST(Engine, PacerInstantWithNothingWaitingIsNoWakeUp) {
  Link link({}, SmallLimits());
  link.Start();
  ASSERT_TRUE(link.RunUntil([&] { return link.client.handshake_done && link.server.handshake_done; }, 10s));
  ASSERT_TRUE(link.RunUntil([&] { return !link.InFlight(); }, 1s));
  Engine& server = *link.server.engine;
  const auto sent = [&] { return server.Stats().PacketsSent; };
  for (size_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Nine packets: the pacer hears of them.
    const common::SharedBytes p = Payload(round, 12000);
    auto id = server.SendStream(std::span(&p, 1));
    ASSERT_TRUE(id);
    const uint64_t before = sent();
    const auto at = link.clock.Now();
    ASSERT_TRUE(link.RunUntil([&] { return sent() > before; }, 1s));
    EXPECT_EQ(link.clock.Now(), at);  // at once
    // Once the last of it went (the library may pace the burst), the time
    // of that write.
    ASSERT_TRUE(link.RunUntil([&] { return server.Unsent(*id) == 0; }, 1s));
    const auto last = link.clock.Now();
    ASSERT_TRUE(server.Expiry());
    EXPECT_GE(*server.Expiry(), last + Engine::kIdlePaceDelay);
    ASSERT_TRUE(link.RunUntil([&] { return link.client.finished.contains(*id) && !link.InFlight(); }, 1s));
    EXPECT_TRUE(common::SharedBytes(link.client.data[*id]) == p);
    // The next burst comes after the pacer's instant.
    link.clock.Advance(Engine::kIdlePaceDelay);
  }
}

// Calls that bring a time earlier than an earlier call's (a writer that
// read the clock before another took the lock) are stamped with the latest
// time: ngtcp2 must never see its time go back (it aborts on an
// acknowledgement that seems to come before what it acknowledges).
TEST(Engine, TimeGoingBackIsTakenAsTheLast) {
  Link link({.skew = 20ms}, SmallLimits());
  link.Start();
  ASSERT_TRUE(link.RunUntil([&] { return link.client.handshake_done && link.server.handshake_done; }, 10s));
  constexpr size_t kStreams = 300;
  size_t next = 0;
  size_t seen = 0;
  ASSERT_TRUE(link.RunUntil(
      [&] {
        while (next < kStreams) {
          auto id = link.client.engine->OpenStream(false);
          if (!id) break;
          const common::SharedBytes p = Payload(next++, 20000);
          EXPECT_TRUE(link.client.engine->Send(*id, std::span(&p, 1), true));
        }
        for (; seen < link.server.closed.size(); ++seen) link.server.engine->AllowStreams(false, 1);
        return link.server.finished.size() == kStreams;
      },
      120s));
}

// A close code and reason arrive as sent; both ends then end.
TEST(Engine, CloseCodeAndReason) {
  Link link({}, TransportConfig{});
  link.Start();
  ASSERT_TRUE(link.RunUntil([&] { return link.server.handshake_done && link.client.handshake_done; }, 10s));
  link.server.engine->Close(7, "bye");
  ASSERT_TRUE(link.RunUntil(
      [&] {
        return link.client.engine->State() == EngineState::Closed && link.server.engine->State() == EngineState::Closed;
      },
      10s));
  const auto& got = link.client.engine->Closed();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Remote);
  EXPECT_TRUE(got->Application);
  EXPECT_EQ(got->Code, 7u);
  EXPECT_EQ(got->Reason, "bye");
  EXPECT_EQ(got->String(), "application error 0x7 (remote): bye");
  EXPECT_EQ(link.server.engine->Closed()->String(), "application error 0x7 (local): bye");
}

// Without packets for the idle time-out, both ends end on their own.
TEST(Engine, IdleTimeout) {
  TransportConfig t;
  t.IdleTimeout = 3s;
  Link link({}, t);
  link.Start();
  ASSERT_TRUE(link.RunUntil([&] { return link.server.handshake_done && link.client.handshake_done; }, 10s));
  const auto start = link.clock.Now();
  ASSERT_TRUE(link.RunUntil(
      [&] {
        return link.client.engine->State() == EngineState::Closed && link.server.engine->State() == EngineState::Closed;
      },
      60s));
  EXPECT_GE(link.clock.Now() - start, 3s);
  EXPECT_TRUE(link.client.engine->Closed()->Idle);
  EXPECT_TRUE(link.server.engine->Closed()->Idle);
  EXPECT_EQ(link.client.engine->Closed()->String(), "timeout: no recent network activity");
}

// Pins: the right one connects; a wrong one fails the handshake with the
// pinning text; a client that offers a protocol the server does not take
// is refused in the handshake.
TEST(Engine, HandshakeRefusals) {
  {
    Link link({}, TransportConfig{});
    link.Client().Pin = tls::Config{.Fingerprint = std::string(64, '0')};
    link.Start();
    ASSERT_TRUE(link.RunUntil([&] { return link.client.engine->State() == EngineState::Closed; }, 30s));
    ASSERT_TRUE(link.client.engine->HandshakeError());
    EXPECT_EQ(link.client.engine->HandshakeError()->Message().substr(0, 56),
              "source fingerprint does not match: expected 000000000000");
    EXPECT_FALSE(link.server.handshake_done);
  }
  {
    Link link({}, TransportConfig{});
    link.Client().ALPN = {"moqt-19"};
    link.Start();
    ASSERT_TRUE(link.RunUntil([&] { return link.client.engine->State() == EngineState::Closed; }, 30s));
    ASSERT_TRUE(link.client.engine->Closed());
    EXPECT_EQ(link.client.engine->Closed()->String(),
              "crypto error 0x178 (remote): tls: No supported application protocol could be negotiated");
    EXPECT_FALSE(link.client.handshake_done);
  }
}

// Datagrams cross both ways.
TEST(Engine, Datagrams) {
  Link link({}, TransportConfig{});
  link.Start();
  ASSERT_TRUE(link.RunUntil([&] { return link.server.handshake_done && link.client.handshake_done; }, 10s));
  ASSERT_TRUE(link.client.engine->SendDatagram(common::SharedBytes::Copy(common::AsBytes("ping"))));
  ASSERT_TRUE(link.RunUntil([&] { return !link.server.datagrams.empty(); }, 10s));
  EXPECT_EQ(common::AsString(link.server.datagrams[0]), "ping");
  ASSERT_TRUE(link.server.engine->SendDatagram(common::SharedBytes::Copy(common::AsBytes("pong"))));
  ASSERT_TRUE(link.RunUntil([&] { return !link.client.datagrams.empty(); }, 10s));
  EXPECT_EQ(common::AsString(link.client.datagrams[0]), "pong");
}

// A datagram queued as the handshake ends, when the library's own frames
// (HANDSHAKE_DONE, new connection ids) fill the next packet, goes with the
// packet after it.
TEST(Engine, DatagramAtTheHandshakesEnd) {
  Link link({}, TransportConfig{});
  link.Start();
  ASSERT_TRUE(link.RunUntil([&] { return link.server.handshake_done; }, 10s));
  ASSERT_TRUE(link.server.engine->SendDatagram(common::SharedBytes::Copy(common::AsBytes("early"))));
  ASSERT_TRUE(link.RunUntil([&] { return !link.client.datagrams.empty(); }, 10s));
  EXPECT_EQ(common::AsString(link.client.datagrams[0]), "early");
}

// The library keeps a record of each unidirectional stream the peer opened
// until the connection ends (the sender's own streams leave none): the
// receiver gives credit up to its budget, and once the last stream of it is
// done it ends the connection cleanly, every stream whole.
TEST(Engine, PeerUniStreamBudget) {
  TransportConfig t = SmallLimits();
  t.MaxPeerUniStreamsTotal = 400;
  Link link({}, t);
  link.Start();
  ASSERT_TRUE(link.RunUntil([&] { return link.client.handshake_done && link.server.handshake_done; }, 10s));
  std::vector<StreamID> sent;
  size_t closed_seen = 0;
  // The library memory of both ends (sender, receiver) after 100 and after
  // 350 streams.
  std::vector<std::pair<size_t, size_t>> memory;
  const bool ended = link.RunUntil(
      [&] {
        while (link.client.engine->State() == EngineState::Open) {
          auto id = link.client.engine->OpenStream(false);
          if (!id) break;
          const common::SharedBytes p = Payload(sent.size(), 100);
          EXPECT_TRUE(link.client.engine->Send(*id, std::span(&p, 1), true));
          sent.push_back(*id);
        }
        for (; closed_seen < link.server.closed.size(); ++closed_seen) link.server.engine->AllowStreams(false, 1);
        if (link.server.engine->UniBudgetUsed()) link.server.engine->EndUniBudget();
        if (link.server.finished.size() >= (memory.empty() ? 100u : 350u) && memory.size() < 2) {
          memory.emplace_back(link.client.engine->LibraryMemory(), link.server.engine->LibraryMemory());
        }
        return link.client.engine->State() == EngineState::Closed;
      },
      60s);
  ASSERT_TRUE(ended);
  ASSERT_EQ(sent.size(), 400u);
  ASSERT_EQ(link.server.finished.size(), 400u);
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_TRUE(common::SharedBytes(link.server.data[sent[i]]) == Payload(i, 100)) << i;
  }
  EXPECT_EQ(link.client.engine->Closed()->String(), "transport error 0x0 (remote): stream budget used up");
  EXPECT_EQ(link.server.engine->Closed()->String(), "transport error 0x0 (local): stream budget used up");
  // What the budget bounds: 250 more streams left the sender's library
  // memory about as it was and grew the receiver's (were the receiver's to
  // stay flat too, the library forgets closed streams and the budget can go).
  ASSERT_EQ(memory.size(), 2u);
  EXPECT_LT(memory[1].first, memory[0].first + 250 * 8);
  EXPECT_GT(memory[1].second, memory[0].second + 250 * 64);
}

}  // namespace
}  // namespace velm::protocols::quic
