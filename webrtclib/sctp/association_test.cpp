// Two of our endpoints, DTLS over UDP on the loopback with SCTP on top, as
// two WebRTC peers' data connections: channels open both ways and carry
// messages across a lossy link; hostile input ends only its association.
#include "webrtclib/sctp/association.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <future>
#include <random>
#include <set>

#include "common/asio.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "webrtclib/dtls/demux.hpp"
#include "webrtclib/dtls/engine.hpp"
#include "webrtclib/dtls/test_certificate.hpp"
#include "webrtclib/sctp/dcep.hpp"

namespace webrtclib::sctp {
namespace {

namespace asio = common::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Waits (generously: a lossy link retransmits) until a count is reached.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mutex_);
    ++n_;
    changed_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 120s, [&] { return n_ >= n; });
  }
  size_t Now() {
    std::lock_guard lock(mutex_);
    return n_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t n_ = 0;
};

// The CRC32c of SCTP packets (RFC 9260 appendix A), for forged packets.
uint32_t CRC32c(common::ByteView data) {
  uint32_t crc = 0xffffffff;
  for (const uint8_t b : data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82f63b78 & (0 - (crc & 1)));
  }
  return ~crc;
}

// An SCTP packet of `header`'s ports and verification tag with one DATA
// chunk, its checksum filled in.
common::Bytes ForgeData(const common::Bytes& header, uint32_t tsn, uint16_t sid, uint32_t ppid,
                        common::ByteView payload, size_t chunk_length) {
  common::Bytes p(header.begin(), header.begin() + 12);
  std::fill(p.begin() + 8, p.end(), 0);
  const size_t padded = (chunk_length + 3) & ~size_t{3};
  common::Bytes chunk = {0x00,
                         0x03,
                         static_cast<uint8_t>(chunk_length >> 8),
                         static_cast<uint8_t>(chunk_length),
                         static_cast<uint8_t>(tsn >> 24),
                         static_cast<uint8_t>(tsn >> 16),
                         static_cast<uint8_t>(tsn >> 8),
                         static_cast<uint8_t>(tsn),
                         static_cast<uint8_t>(sid >> 8),
                         static_cast<uint8_t>(sid),
                         0x00,
                         0x00,
                         static_cast<uint8_t>(ppid >> 24),
                         static_cast<uint8_t>(ppid >> 16),
                         static_cast<uint8_t>(ppid >> 8),
                         static_cast<uint8_t>(ppid)};
  chunk.insert(chunk.end(), payload.begin(), payload.end());
  chunk.resize(std::max(padded, chunk.size()), 0);
  p.insert(p.end(), chunk.begin(), chunk.end());
  const uint32_t crc = CRC32c(p);
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(crc >> (8 * i));  // least significant byte first
  return p;
}

// One peer: a DTLS engine on a UDP socket of the loopback, and an SCTP
// association over it once DTLS is up; all of it on one strand. Datagrams
// it sends are dropped at random with probability `loss` (fixed seed).
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  Endpoint(common::Runtime& rt, bool dtls_client, double loss, uint32_t seed)
      : strand_(rt.MakeStrand()),
        socket_(strand_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        timer_(strand_),
        dtls_client_(dtls_client),
        loss_(loss),
        rng_(seed) {}

  std::shared_ptr<const dtls::Certificate> cert = dtls::testing::MakeCertificate();
  Counter connected;
  common::testing::Collected<Channel> opened;
  common::testing::Collected<std::string> closed;
  common::testing::Collected<uint16_t> closed_channels;
  Counter received;
  std::mutex mutex;  // guards what follows
  std::vector<Message> messages;
  // SCTP packets this side sent (kept when `keep_packets`).
  std::vector<common::Bytes> packets;
  std::atomic<bool> keep_packets{false};

  udp::endpoint Local() const { return socket_.local_endpoint(); }

  // Runs `fn` on the strand and waits for it.
  template <typename F>
  auto Run(F fn) {
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto done = task.get_future();
    asio::post(strand_, [&task] { task(); });
    return done.get();
  }

  void Start(const dtls::Fingerprint& remote, udp::endpoint peer) {
    Run([&] {
      peer_ = peer;
      dtls::Config cfg;
      cfg.Certificate = cert;
      cfg.Role = dtls_client_ ? dtls::Role::Client : dtls::Role::Server;
      cfg.RemoteFingerprint = remote;
      engine_ = *dtls::Engine::New(cfg);
      engine_->Start(std::chrono::steady_clock::now());
      Receive();
      Flush();
    });
  }

  void Stop() {
    Run([&] {
      association_.reset();
      if (engine_) engine_->Close();
      Flush();
      timer_.cancel();
      socket_.close();
    });
  }

  Association& Sctp() { return *association_; }

  // An SCTP packet as if DTLS had received it.
  void Inject(common::Bytes packet) {
    Run([&] {
      if (association_) association_->ReceivePacket(packet);
    });
  }

 private:
  void Receive() {
    socket_.async_receive_from(asio::buffer(buf_), from_, [self = shared_from_this()](auto ec, size_t n) {
      if (ec) return;
      self->OnDatagram({self->buf_.data(), n});
      self->Receive();
    });
  }

  void OnDatagram(common::ByteView d) {
    if (dtls::Classify(d) != dtls::PacketKind::DTLS) return;
    engine_->Receive(d, std::chrono::steady_clock::now());
    if (engine_->GetState() == dtls::State::Connected && !association_) StartSCTP();
    for (auto& data : engine_->TakeData()) {
      if (association_) association_->ReceivePacket(data);
    }
    Flush();
  }

  void StartSCTP() {
    Config cfg;
    cfg.DTLSClient = dtls_client_;
    cfg.Post = [strand = strand_](std::function<void()> fn) { asio::post(strand, std::move(fn)); };
    cfg.OnPacket = [this](common::Bytes p) {
      if (keep_packets) {
        std::lock_guard lock(mutex);
        packets.push_back(p);
      }
      if (engine_->Write(p)) Flush();
    };
    cfg.OnConnected = [this] { connected.Add(); };
    cfg.OnChannelOpen = [this](const Channel& c) { opened.Add(c); };
    cfg.OnMessage = [this](Message m) {
      {
        std::lock_guard lock(mutex);
        messages.push_back(std::move(m));
      }
      received.Add();
    };
    cfg.OnChannelClosed = [this](uint16_t id) { closed_channels.Add(id); };
    cfg.OnClosed = [this](const common::Error& e) { closed.Add(std::string(e.Message())); };
    association_ = *Association::New(std::move(cfg));
  }

  void Flush() {
    if (!engine_) return;
    for (auto& d : engine_->TakeDatagrams()) {
      if (std::bernoulli_distribution(loss_)(rng_)) continue;
      boost::system::error_code ec;
      socket_.send_to(asio::buffer(d), peer_, 0, ec);
    }
    if (const auto deadline = engine_->Deadline()) {
      timer_.expires_at(*deadline);
      timer_.async_wait([self = shared_from_this()](auto ec) {
        if (ec || !self->engine_) return;
        self->engine_->HandleTimeout(std::chrono::steady_clock::now());
        self->Flush();
      });
    }
  }

  common::Strand strand_;
  udp::socket socket_;
  asio::steady_timer timer_;
  bool dtls_client_;
  double loss_;
  std::mt19937 rng_;
  udp::endpoint peer_, from_;
  std::array<uint8_t, 2048> buf_{};
  std::unique_ptr<dtls::Engine> engine_;
  std::unique_ptr<Association> association_;
};

struct Link {
  std::shared_ptr<Endpoint> client, server;

  Link(common::Runtime& rt, double loss, uint32_t seed)
      : client(std::make_shared<Endpoint>(rt, true, loss, seed)),
        server(std::make_shared<Endpoint>(rt, false, loss, seed + 1)) {
    server->Start(client->cert->Fingerprint(), client->Local());
    client->Start(server->cert->Fingerprint(), server->Local());
  }
  ~Link() {
    client->Stop();
    server->Stop();
  }

  // Both associations up, a channel from each side open at both ends:
  // "KLV" (unordered) from the DTLS server, an empty label from the client,
  // as a browser reader opens one. Returns {server's id, client's id}.
  std::pair<uint16_t, uint16_t> OpenChannels() {
    EXPECT_TRUE(client->connected.WaitFor(1));
    EXPECT_TRUE(server->connected.WaitFor(1));
    ChannelOptions klv_options;
    klv_options.Label = "KLV";
    klv_options.Ordered = false;
    const auto klv = server->Run([&] { return server->Sctp().OpenChannel(klv_options); });
    const auto browser = client->Run([&] { return client->Sctp().OpenChannel(ChannelOptions{}); });
    EXPECT_TRUE(klv && browser);
    // Each side learns of the peer's channel (OPEN) and of the peer's
    // acknowledgement of its own (ACK).
    EXPECT_EQ(server->opened.WaitFor(2).size(), 2u);
    EXPECT_EQ(client->opened.WaitFor(2).size(), 2u);
    return {klv.value_or(0), browser.value_or(0)};
  }
};

TEST(SCTPAssociation, ChannelsOverLossyLink) {
  common::Runtime rt(2);
  Link link(rt, 0.05, 7);
  const auto channels = link.OpenChannels();
  const uint16_t klv = channels.first;       // the server's, unordered
  const uint16_t browser = channels.second;  // the client's, ordered
  EXPECT_EQ(klv % 2, 1) << "the DTLS server's streams are odd";
  EXPECT_EQ(browser % 2, 0) << "the DTLS client's streams are even";
  for (const Channel& c : link.client->opened.Now()) {
    if (c.ID == klv) {
      EXPECT_TRUE(c.OpenedByPeer);
      EXPECT_EQ(c.Options.Label, "KLV");
      EXPECT_FALSE(c.Options.Ordered);
    }
  }
  for (const Channel& c : link.server->opened.Now()) {
    if (c.ID == browser) {
      EXPECT_TRUE(c.OpenedByPeer) << "the peer's channel is accepted";
      EXPECT_EQ(c.Options.Label, "");
    }
  }

  // 1,000 messages each way, each on its sender's channel.
  link.server->keep_packets = true;
  link.client->keep_packets = true;
  constexpr uint32_t kCount = 1000;
  auto send_all = [&](Endpoint& e, uint16_t channel) {
    for (uint32_t i = 0; i < kCount; ++i) {
      common::Bytes m(4 + i % 300, 0x33);
      for (int k = 0; k < 4; ++k) m[k] = static_cast<uint8_t>(i >> (24 - 8 * k));
      // A full send buffer refuses a message: the sender tries again.
      while (!e.Run([&] { return e.Sctp().Send(channel, m, true); })) std::this_thread::yield();
    }
  };
  std::thread from_server([&] { send_all(*link.server, klv); });
  send_all(*link.client, browser);
  from_server.join();
  ASSERT_TRUE(link.client->received.WaitFor(kCount));
  ASSERT_TRUE(link.server->received.WaitFor(kCount));

  for (Endpoint* e : {link.client.get(), link.server.get()}) {
    std::lock_guard lock(e->mutex);
    std::set<uint32_t> seen;
    size_t out_of_order = 0;
    uint32_t last = 0;
    for (const Message& m : e->messages) {
      ASSERT_GE(m.Data.size(), 4u);
      const uint32_t i = uint32_t{m.Data[0]} << 24 | uint32_t{m.Data[1]} << 16 | uint32_t{m.Data[2]} << 8 | m.Data[3];
      EXPECT_EQ(m.Data.size(), 4 + i % 300);
      EXPECT_TRUE(m.Binary);
      EXPECT_TRUE(seen.insert(i).second) << "message " << i << " twice";
      out_of_order += i < last ? 1 : 0;
      last = std::max(last, i);
    }
    EXPECT_EQ(seen.size(), kCount);
    EXPECT_EQ(e->messages.size(), kCount);
    // The unordered channel may deliver a message before one lost earlier;
    // the ordered one never does.
    if (e == link.server.get()) {
      EXPECT_EQ(out_of_order, 0u) << "the browser's channel is ordered";
    }
  }
  // On the wire: every DATA chunk of the "KLV" channel is unordered (the
  // peer's ACK came before the first message), every one of the browser's
  // channel ordered.
  auto unordered_flags = [](Endpoint& e, uint16_t sid) {
    std::lock_guard lock(e.mutex);
    std::set<bool> flags;
    for (const auto& p : e.packets) {
      for (size_t at = 12; at + 16 <= p.size();) {
        const size_t len = size_t{p[at + 2]} << 8 | p[at + 3];
        if (len < 4) break;
        // DATA: type, flags (U = 0x04), length, TSN, stream, sequence, PPID
        const uint16_t chunk_sid = static_cast<uint16_t>(p[at + 8] << 8 | p[at + 9]);
        const bool dcep = p[at + 15] == 50 && p[at + 14] == 0;
        if (p[at] == 0 && len > 16 && chunk_sid == sid && !dcep) {
          flags.insert((p[at + 1] & 0x04) != 0);
        }
        at += (len + 3) & ~size_t{3};
      }
    }
    return flags;
  };
  EXPECT_EQ(unordered_flags(*link.server, klv), std::set<bool>{true});
  EXPECT_EQ(unordered_flags(*link.client, browser), std::set<bool>{false});

  // Closing a channel closes it at both ends.
  link.server->Run([&] {
    link.server->Sctp().CloseChannel(klv);
    return 0;
  });
  EXPECT_EQ(link.client->closed_channels.WaitFor(1), std::vector<uint16_t>{klv});
  EXPECT_EQ(link.server->closed_channels.WaitFor(1), std::vector<uint16_t>{klv});
  EXPECT_EQ(common::testing::ErrorOf(link.server->Run([&] { return link.server->Sctp().Send(klv, {}, true); })),
            fmt::format("sctp: unknown channel {}", klv));
}

TEST(SCTPAssociation, HostileInputEndsOnlyItsAssociation) {
  common::Runtime rt(2);
  Link bad_dcep(rt, 0, 1), bad_chunk(rt, 0, 2), good(rt, 0, 3);
  for (Link* l : {&bad_dcep, &bad_chunk, &good}) {
    l->client->keep_packets = true;
    l->OpenChannels();
  }
  // The client's DATA chunks so far: the next one it would send follows the
  // highest TSN.
  auto forge = [](Endpoint& from, uint16_t sid, uint32_t ppid, common::ByteView payload, size_t chunk_length) {
    std::lock_guard lock(from.mutex);
    uint32_t tsn = 0;
    for (const auto& p : from.packets) {
      for (size_t at = 12; at + 8 <= p.size();) {
        const size_t len = size_t{p[at + 2]} << 8 | p[at + 3];
        if (len < 4) break;
        if (p[at] == 0 && len >= 16) {
          tsn = std::max(tsn,
                         uint32_t{p[at + 4]} << 24 | uint32_t{p[at + 5]} << 16 | uint32_t{p[at + 6]} << 8 | p[at + 7]);
        }
        at += (len + 3) & ~size_t{3};
      }
    }
    EXPECT_NE(tsn, 0u);
    return ForgeData(from.packets.back(), tsn + 1, sid, ppid, payload, chunk_length);
  };

  // A DATA_CHANNEL_OPEN whose label length runs past the message.
  common::Bytes lying = dcep::Marshal(dcep::Open{dcep::ChannelType::Reliable, 0, 0, "abc", ""});
  lying[9] = 200;
  bad_dcep.server->Inject(forge(*bad_dcep.client, 40, 50, lying, 16 + lying.size()));
  // A DATA chunk without user data (RFC 9260 section 6.2: "No User Data").
  bad_chunk.server->Inject(forge(*bad_chunk.client, 40, 53, {}, 16));

  const auto dcep_closed = bad_dcep.server->closed.WaitFor(1);
  ASSERT_EQ(dcep_closed.size(), 1u);
  EXPECT_EQ(dcep_closed[0],
            "sctp: malformed DCEP message on stream 40: DATA_CHANNEL_OPEN lengths do not match its size");
  EXPECT_EQ(bad_dcep.client->closed.WaitFor(1).size(), 1u) << "the peer got the ABORT";
  EXPECT_EQ(bad_chunk.server->closed.WaitFor(1).size(), 1u);
  EXPECT_EQ(bad_chunk.client->closed.WaitFor(1).size(), 1u);
  EXPECT_EQ(bad_dcep.server->Run([&] { return bad_dcep.server->Sctp().GetState(); }), State::Closed);

  // The third association carries on, both ways.
  const auto channels = good.client->opened.Now();
  for (const Channel& c : channels) {
    ASSERT_TRUE(good.client->Run([&] { return good.client->Sctp().Send(c.ID, common::AsBytes("still here"), false); }));
  }
  ASSERT_TRUE(good.server->received.WaitFor(channels.size()));
  EXPECT_TRUE(good.client->closed.Now().empty());
  EXPECT_TRUE(good.server->closed.Now().empty());
  std::lock_guard lock(good.server->mutex);
  EXPECT_FALSE(good.server->messages[0].Binary);
  EXPECT_EQ(common::AsString(good.server->messages[0].Data), "still here");
}

}  // namespace
}  // namespace webrtclib::sctp
