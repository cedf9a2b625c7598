// Two engines in memory: handshakes in both roles, the choice of the SRTP
// profile, the fingerprint check, a fragmented ClientHello that offers DTLS
// 1.3, application data, close_notify and the MTU.
#include "webrtclib/dtls/engine.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "common/test_util.hpp"
#include "webrtclib/dtls/test_certificate.hpp"

namespace webrtclib::dtls {
namespace {

using rivelka::srtp::Profile;

struct Endpoint {
  std::shared_ptr<const Certificate> cert = testing::MakeCertificate();
  std::unique_ptr<Engine> engine;
};

// A client and a server that know each other's fingerprint.
struct Pair {
  Endpoint client, server;
  SteadyTime now = std::chrono::steady_clock::now();
  // Rewrites or drops (an empty result) each datagram on its way.
  std::function<std::vector<common::Bytes>(common::Bytes, bool to_server)> link;

  explicit Pair(std::vector<Profile> client_profiles = {Profile::AEAD_AES_128_GCM, Profile::AES_CM_128_HMAC_SHA1_80},
                std::vector<Profile> server_profiles = {Profile::AEAD_AES_128_GCM, Profile::AES_CM_128_HMAC_SHA1_80},
                size_t mtu = 1200) {
    Make(std::move(client_profiles), std::move(server_profiles), mtu);
  }

  // New engines for the endpoints' certificates.
  void Make(std::vector<Profile> client_profiles, std::vector<Profile> server_profiles, size_t mtu) {
    Config c;
    c.Certificate = client.cert;
    c.Role = Role::Client;
    c.RemoteFingerprint = server.cert->Fingerprint();
    c.SRTPProfiles = std::move(client_profiles);
    c.MTU = mtu;
    client.engine = *Engine::New(c);
    Config s;
    s.Certificate = server.cert;
    s.Role = Role::Server;
    s.RemoteFingerprint = client.cert->Fingerprint();
    s.SRTPProfiles = std::move(server_profiles);
    s.MTU = mtu;
    server.engine = *Engine::New(s);
  }

  // Moves datagrams both ways until none is left; returns how many went.
  size_t Pump() {
    size_t moved = 0;
    for (bool any = true; any;) {
      any = false;
      for (const bool to_server : {true, false}) {
        Engine& from = to_server ? *client.engine : *server.engine;
        Engine& to = to_server ? *server.engine : *client.engine;
        for (auto& d : from.TakeDatagrams()) {
          std::vector<common::Bytes> out = link ? link(std::move(d), to_server) : std::vector<common::Bytes>{d};
          for (auto& o : out) {
            to.Receive(o, now);
            ++moved;
            any = true;
          }
        }
      }
    }
    return moved;
  }

  void Handshake() {
    server.engine->Start(now);
    client.engine->Start(now);
    Pump();
  }
};

TEST(DTLSEngine, HandshakeChoosesTheServersPreferredProfile) {
  struct Case {
    std::vector<Profile> client, server;
    std::optional<Profile> want;
  };
  const Case cases[] = {
      // A browser offers AES_CM first: the server still picks GCM.
      {{Profile::AES_CM_128_HMAC_SHA1_80, Profile::AEAD_AES_128_GCM},
       {Profile::AEAD_AES_128_GCM, Profile::AES_CM_128_HMAC_SHA1_80},
       Profile::AEAD_AES_128_GCM},
      // A peer with AES_CM only.
      {{Profile::AES_CM_128_HMAC_SHA1_80},
       {Profile::AEAD_AES_128_GCM, Profile::AES_CM_128_HMAC_SHA1_80},
       Profile::AES_CM_128_HMAC_SHA1_80},
      {{Profile::AES_CM_128_HMAC_SHA1_32, Profile::AES_CM_128_HMAC_SHA1_80},
       {Profile::AES_CM_128_HMAC_SHA1_32},
       Profile::AES_CM_128_HMAC_SHA1_32},
      // A data-only peer.
      {{}, {Profile::AEAD_AES_128_GCM}, std::nullopt},
  };
  for (const Case& c : cases) {
    Pair p(c.client, c.server);
    p.Handshake();
    ASSERT_EQ(p.client.engine->GetState(), State::Connected);
    ASSERT_EQ(p.server.engine->GetState(), State::Connected);
    EXPECT_EQ(p.client.engine->SRTPProfile(), c.want);
    EXPECT_EQ(p.server.engine->SRTPProfile(), c.want);
    if (!c.want) {
      EXPECT_EQ(common::testing::ErrorOf(p.client.engine->SRTPKeys()), "dtls: no SRTP profile negotiated");
      continue;
    }
    EXPECT_EQ(p.client.engine->SRTPMaterial().size(), rivelka::srtp::ExportedMaterialLengthOf(*c.want));
    const auto ck = p.client.engine->SRTPKeys();
    const auto sk = p.server.engine->SRTPKeys();
    ASSERT_TRUE(ck && sk);
    EXPECT_EQ(ck->Local, sk->Remote);
    EXPECT_EQ(ck->Remote, sk->Local);
    EXPECT_NE(ck->Local, ck->Remote);
    EXPECT_EQ(p.client.engine->Deadline(), std::nullopt) << "no timer once the client has the server's Finished";
  }
}

TEST(DTLSEngine, ApplicationDataAndClose) {
  Pair p;
  p.Handshake();
  ASSERT_EQ(p.server.engine->GetState(), State::Connected);
  EXPECT_EQ(common::testing::ErrorOf(p.server.engine->Write(common::Bytes(MaxRecordPayload + 1))),
            "dtls: message too long");
  for (size_t size : {size_t{1}, size_t{1100}, MaxRecordPayload}) {
    ASSERT_TRUE(p.client.engine->Write(common::Bytes(size, 0xab)));
    ASSERT_TRUE(p.server.engine->Write(common::Bytes(size, 0xcd)));
  }
  p.Pump();
  const auto at_server = p.server.engine->TakeData();
  const auto at_client = p.client.engine->TakeData();
  ASSERT_EQ(at_server.size(), 3u);
  ASSERT_EQ(at_client.size(), 3u);
  EXPECT_EQ(at_server[1], common::Bytes(1100, 0xab));
  EXPECT_EQ(at_client[2], common::Bytes(MaxRecordPayload, 0xcd));

  // Garbage and records of another connection are dropped; data still flows.
  Pair other;
  other.Handshake();
  ASSERT_TRUE(other.client.engine->Write(common::AsBytes("not for you")));
  for (auto& d : other.client.engine->TakeDatagrams()) p.server.engine->Receive(d, p.now);
  p.server.engine->Receive(common::Bytes{23, 0xfe, 0xfd, 0, 1}, p.now);
  p.server.engine->Receive(common::Bytes(300, 23), p.now);
  EXPECT_EQ(p.server.engine->GetState(), State::Connected);
  EXPECT_TRUE(p.server.engine->TakeData().empty());

  p.client.engine->Close();
  EXPECT_EQ(p.client.engine->GetState(), State::Closed);
  EXPECT_EQ(common::testing::ErrorOf(p.client.engine->Write(common::Bytes{1})), "dtls: not connected");
  p.Pump();
  EXPECT_EQ(p.server.engine->GetState(), State::Closed) << "close_notify reached the server";
}

TEST(DTLSEngine, WrongFingerprintFailsBothSides) {
  for (const bool server_checks : {false, true}) {
    Pair p;
    // Each side expects another certificate than the one the peer holds.
    Config cfg;
    cfg.Certificate = server_checks ? p.server.cert : p.client.cert;
    cfg.Role = server_checks ? Role::Server : Role::Client;
    cfg.RemoteFingerprint = testing::MakeCertificate()->Fingerprint();
    (server_checks ? p.server : p.client).engine = *Engine::New(cfg);
    p.Handshake();
    Engine& checker = server_checks ? *p.server.engine : *p.client.engine;
    Engine& peer = server_checks ? *p.client.engine : *p.server.engine;
    ASSERT_EQ(checker.GetState(), State::Failed);
    EXPECT_EQ(checker.Failure()->Message(), "dtls: remote certificate does not match the fingerprint");
    EXPECT_EQ(peer.GetState(), State::Failed) << "the alert reached the peer";
    EXPECT_FALSE(checker.SRTPProfile());
  }
}

// Endpoints of one certificate (a server's sessions) handshake side by side,
// each checking its own peer's fingerprint: one peer with the wrong
// certificate fails its session alone, and the later ones still connect.
TEST(DTLSEngine, EndpointsOfOneCertificateCheckTheirOwnPeers) {
  const auto server_cert = testing::MakeCertificate();
  const bool wrong[] = {false, true, false, false};
  std::vector<Pair> pairs;
  for (const bool w : wrong) {
    Pair& p = pairs.emplace_back();
    p.server.cert = server_cert;
    Config s;
    s.Certificate = server_cert;
    s.Role = Role::Server;
    s.RemoteFingerprint = (w ? testing::MakeCertificate() : p.client.cert)->Fingerprint();
    p.server.engine = *Engine::New(s);
    Config c;
    c.Certificate = p.client.cert;
    c.Role = Role::Client;
    c.RemoteFingerprint = server_cert->Fingerprint();
    p.client.engine = *Engine::New(c);
  }
  for (auto& p : pairs) p.client.engine->Start(p.now);
  // One flight of each in turn.
  for (bool moved = true; moved;) {
    moved = false;
    for (auto& p : pairs) {
      for (const bool to_server : {true, false}) {
        Engine& from = to_server ? *p.client.engine : *p.server.engine;
        Engine& to = to_server ? *p.server.engine : *p.client.engine;
        for (auto& d : from.TakeDatagrams()) {
          to.Receive(d, p.now);
          moved = true;
        }
      }
    }
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    Engine& server = *pairs[i].server.engine;
    if (wrong[i]) {
      ASSERT_EQ(server.GetState(), State::Failed) << i;
      EXPECT_EQ(server.Failure()->Message(), "dtls: remote certificate does not match the fingerprint");
      continue;
    }
    ASSERT_EQ(server.GetState(), State::Connected) << i;
    ASSERT_EQ(pairs[i].client.engine->GetState(), State::Connected) << i;
    EXPECT_EQ(server.SRTPKeys()->Local, pairs[i].client.engine->SRTPKeys()->Remote) << i;
  }
}

// The records of a datagram: (offset, length) of each, header included.
std::vector<std::pair<size_t, size_t>> Records(const common::Bytes& d) {
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t at = 0; at + 13 <= d.size();) {
    const size_t len = 13 + (size_t{d[at + 11]} << 8 | d[at + 12]);
    out.emplace_back(at, len);
    at += len;
  }
  return out;
}

// A handshake record of epoch 0 with a handshake fragment.
common::Bytes FragmentRecord(uint64_t record_seq, uint8_t msg_type, size_t msg_len, uint16_t msg_seq, size_t offset,
                             common::ByteView body) {
  common::Bytes r = {22, 0xfe, 0xfd, 0, 0};
  for (int i = 5; i >= 0; --i) r.push_back(static_cast<uint8_t>(record_seq >> (8 * i)));
  const size_t len = 12 + body.size();
  r.push_back(static_cast<uint8_t>(len >> 8));
  r.push_back(static_cast<uint8_t>(len));
  r.push_back(msg_type);
  for (const size_t v : {msg_len}) {
    r.insert(r.end(), {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  }
  r.push_back(static_cast<uint8_t>(msg_seq >> 8));
  r.push_back(static_cast<uint8_t>(msg_seq));
  for (const size_t v : {offset, body.size()}) {
    r.insert(r.end(), {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
  }
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

// The ClientHello of a client's first datagram: its body, as one fragment.
common::Bytes ClientHelloBody(const common::Bytes& d) {
  EXPECT_EQ(d[0], 22);
  EXPECT_EQ(d[13], 1) << "a ClientHello";
  const size_t len = size_t{d[14]} << 16 | size_t{d[15]} << 8 | d[16];
  return common::Bytes(d.begin() + 25, d.begin() + 25 + static_cast<ptrdiff_t>(len));
}

// Adds what a browser offering DTLS 1.3 adds: supported_versions with DTLS
// 1.3 and 1.2, and a key share of an ML-KEM hybrid group (1,216 bytes),
// which makes the ClientHello longer than one datagram.
common::Bytes OfferDTLS13(common::Bytes body) {
  // version(2) random(32) session_id cookie cipher_suites compression
  size_t at = 34;
  at += 1 + body[at];
  at += 1 + body[at];
  at += 2 + (size_t{body[at]} << 8 | body[at + 1]);
  at += 1 + body[at];
  const size_t ext_len_at = at;
  common::Bytes ext = {0x00, 0x2b, 0x00, 0x05, 0x04, 0xfe, 0xfc, 0xfe, 0xfd};
  const size_t share = 1216;
  common::Bytes ks = {0x00, 0x33};
  const size_t ks_len = 2 + 4 + share;
  ks.insert(ks.end(), {static_cast<uint8_t>(ks_len >> 8), static_cast<uint8_t>(ks_len),
                       static_cast<uint8_t>((ks_len - 2) >> 8), static_cast<uint8_t>(ks_len - 2), 0x11, 0xec,
                       static_cast<uint8_t>(share >> 8), static_cast<uint8_t>(share)});
  ks.resize(ks.size() + share, 0x5a);
  ext.insert(ext.end(), ks.begin(), ks.end());
  const size_t old = size_t{body[ext_len_at]} << 8 | body[ext_len_at + 1];
  const size_t total = old + ext.size();
  body[ext_len_at] = static_cast<uint8_t>(total >> 8);
  body[ext_len_at + 1] = static_cast<uint8_t>(total);
  body.insert(body.end(), ext.begin(), ext.end());
  return body;
}

TEST(DTLSEngine, FragmentedClientHello) {
  // The client's ClientHello cut in two fragments, each in a datagram of
  // its own: the server reassembles it and the handshake completes.
  Pair p;
  bool first = true;
  p.link = [&](common::Bytes d, bool to_server) -> std::vector<common::Bytes> {
    if (!to_server) return {d};
    if (first) {
      first = false;
      const common::Bytes body = ClientHelloBody(d);
      const size_t half = body.size() / 2;
      return {FragmentRecord(0, 1, body.size(), 0, 0, common::ByteView(body).first(half)),
              FragmentRecord(1, 1, body.size(), 0, half, common::ByteView(body).subspan(half))};
    }
    // The client's later records of epoch 0 move one number up, past the
    // record this link added.
    for (const auto& [at, len] : Records(d)) {
      if (d[at + 3] != 0 || d[at + 4] != 0) continue;
      for (size_t i = at + 10; i >= at + 5; --i) {
        if (++d[i] != 0) break;
      }
    }
    return {d};
  };
  p.Handshake();
  EXPECT_EQ(p.server.engine->GetState(), State::Connected);
  EXPECT_EQ(p.client.engine->GetState(), State::Connected);
  EXPECT_EQ(p.server.engine->SRTPProfile(), Profile::AEAD_AES_128_GCM);

  // A ClientHello that offers DTLS 1.3 with a key share too long for one
  // datagram, in two: the answer is a DTLS 1.2 ServerHello.
  Pair q;
  q.client.engine->Start(q.now);
  auto hello = q.client.engine->TakeDatagrams();
  ASSERT_EQ(hello.size(), 1u);
  const common::Bytes body = OfferDTLS13(ClientHelloBody(hello[0]));
  ASSERT_GT(body.size(), 1200u);
  const size_t half = 1100;
  q.server.engine->Receive(FragmentRecord(0, 1, body.size(), 0, 0, common::ByteView(body).first(half)), q.now);
  EXPECT_TRUE(q.server.engine->TakeDatagrams().empty()) << "the first fragment alone gets no answer";
  q.server.engine->Receive(FragmentRecord(1, 1, body.size(), 0, half, common::ByteView(body).subspan(half)), q.now);
  ASSERT_EQ(q.server.engine->GetState(), State::Connecting);
  const auto answer = q.server.engine->TakeDatagrams();
  ASSERT_FALSE(answer.empty());
  const common::Bytes& sh = answer[0];
  ASSERT_GE(sh.size(), 27u);
  EXPECT_EQ(sh[13], 2) << "a ServerHello";
  EXPECT_EQ(sh[25], 0xfe);
  EXPECT_EQ(sh[26], 0xfd) << "DTLS 1.2";
}

// The datagrams of a handshake between the engines of `p`, each with its
// direction (true: to the server).
std::vector<std::pair<bool, common::Bytes>> HandshakeDatagrams(Pair& p) {
  std::vector<std::pair<bool, common::Bytes>> sent;
  p.link = [&](common::Bytes d, bool to_server) -> std::vector<common::Bytes> {
    sent.emplace_back(to_server, d);
    return {d};
  };
  p.Handshake();
  p.link = nullptr;
  return sent;
}

TEST(DTLSEngine, FlightsKeepToTheMTU) {
  struct Case {
    size_t mtu;
    size_t padding;  // of the client's certificate
  };
  const Case cases[] = {
      // A small MTU cuts the certificate messages into fragments.
      {300, 0},
      // A jumbo MTU and a client flight of 5 KB: OpenSSL hands it over in
      // pieces of its write buffer (4 KiB) that cut a record in two.
      {9000, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mtu);
    Pair p({Profile::AEAD_AES_128_GCM}, {Profile::AEAD_AES_128_GCM}, c.mtu);
    if (c.padding > 0) {
      p.client.cert = testing::MakeCertificate(c.padding);
      p.Make({Profile::AEAD_AES_128_GCM}, {Profile::AEAD_AES_128_GCM}, c.mtu);
    }
    const auto sent = HandshakeDatagrams(p);
    EXPECT_EQ(p.server.engine->GetState(), State::Connected);
    EXPECT_EQ(p.client.engine->GetState(), State::Connected);
    size_t biggest = 0;
    size_t flight = 0;  // of the client's certificate message
    for (const auto& [to_server, d] : sent) {
      biggest = std::max(biggest, d.size());
      // Every datagram holds whole records.
      const auto records = Records(d);
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.back().first + records.back().second, d.size());
      if (to_server) flight += d.size();
    }
    EXPECT_LE(biggest, c.mtu);
    EXPECT_GT(flight, c.padding);
    EXPECT_GT(sent.size(), 4u);
  }
  const auto cert = testing::MakeCertificate();
  EXPECT_EQ(common::testing::ErrorOf(Engine::New(Config{cert, Role::Client, cert->Fingerprint(), {}, 100})),
            "dtls: MTU 100 too small");
  EXPECT_EQ(common::testing::ErrorOf(Engine::New(Config{cert, Role::Client, {}, {}, 1200})),
            "dtls: no remote fingerprint");
}

// The client's second flight ends with ChangeCipherSpec and its Finished,
// the first record under the new keys. OpenSSL decides whether (a fragment
// of) that Finished still fits the datagram counting its headers but not
// what the cipher adds (GCM: 24 bytes), so an MTU that ends the datagram
// within that record used to make it longer than the MTU, by as much as 24
// bytes. Every such MTU is tried, whatever the sizes of the certificates
// and signatures that came before.
TEST(DTLSEngine, EncryptedFinishedKeepsToTheMTU) {
  Pair p({Profile::AEAD_AES_128_GCM}, {Profile::AEAD_AES_128_GCM});
  // At the default MTU the flight is one datagram: where its Finished
  // starts, and that record's length.
  size_t before = 0;
  size_t finished = 0;
  for (const auto& [to_server, d] : HandshakeDatagrams(p)) {
    if (!to_server) continue;
    for (const auto& [at, len] : Records(d)) {
      if (d[at + 3] == 0 && d[at + 4] == 1) {  // epoch 1
        before = at;
        finished = len;
      }
    }
  }
  ASSERT_EQ(p.client.engine->GetState(), State::Connected);
  ASSERT_GT(before, 300u) << "the client's certificate and key messages precede its Finished";
  ASSERT_GT(finished, 13u + 12u);
  // From an MTU with room for the Finished's two headers to one with room
  // for its whole record, a few bytes more each side: the client's
  // CertificateVerify (an ECDSA signature) differs in length by a byte or
  // two from one handshake to the next.
  for (size_t mtu = before + 13 + 12 - 4; mtu <= before + finished + 4; ++mtu) {
    SCOPED_TRACE(mtu);
    p.Make({Profile::AEAD_AES_128_GCM}, {Profile::AEAD_AES_128_GCM}, mtu);
    size_t biggest = 0;
    for (const auto& [to_server, d] : HandshakeDatagrams(p)) biggest = std::max(biggest, d.size());
    ASSERT_EQ(p.server.engine->GetState(), State::Connected);
    ASSERT_EQ(p.client.engine->GetState(), State::Connected);
    EXPECT_LE(biggest, mtu);
  }
}

TEST(DTLSEngine, LostFlightIsRetransmitted) {
  // The server's first flight is lost: the client sends its ClientHello
  // again once OpenSSL's timer (1 s) expired, and the handshake completes.
  // Or its last one (ChangeCipherSpec and Finished), sent once the server
  // is connected and idle: the client's retransmitted flight makes the
  // server send it again.
  for (const bool last : {false, true}) {
    Pair p;
    bool dropped = false;
    p.link = [&](common::Bytes d, bool to_server) -> std::vector<common::Bytes> {
      if (!to_server && !dropped && (p.server.engine->GetState() == State::Connected) == last) {
        dropped = true;
        return {};
      }
      return {d};
    };
    p.Handshake();
    ASSERT_TRUE(dropped) << last;
    ASSERT_EQ(p.client.engine->GetState(), State::Connecting) << last;
    EXPECT_EQ(p.server.engine->GetState(), last ? State::Connected : State::Connecting);
    const auto deadline = p.client.engine->Deadline();
    ASSERT_TRUE(deadline);
    EXPECT_LE(*deadline - p.now, std::chrono::seconds(1));
    while (p.client.engine->GetState() == State::Connecting) {
      // Paces the peer: OpenSSL keeps the retransmission timer of both ends
      // on the system clock, so its second passes as it would between real
      // peers; no order of events is waited for (the loop runs until the
      // handshake is done, however late the timer fires).
      const auto left = *p.client.engine->Deadline() - p.now;
      std::this_thread::sleep_for(left);
      p.now += left;
      p.client.engine->HandleTimeout(p.now);
      p.server.engine->HandleTimeout(p.now);
      p.Pump();
    }
    EXPECT_EQ(p.client.engine->GetState(), State::Connected) << last;
    EXPECT_EQ(p.server.engine->GetState(), State::Connected) << last;
    // Both still carry data.
    ASSERT_TRUE(p.server.engine->Write(common::Bytes(100, 1)));
    p.Pump();
    EXPECT_EQ(p.client.engine->TakeData(), std::vector<common::Bytes>{common::Bytes(100, 1)}) << last;
  }
}

}  // namespace
}  // namespace webrtclib::dtls
