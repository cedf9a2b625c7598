#include "rtmplib/handshake/handshake_driver.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "common/test_util.hpp"
#include "rtmplib/netconn/pipe.hpp"
#include "rtmplib/rc4.hpp"
#include "rtmplib/test_support.hpp"

namespace marvoth::handshake {
namespace {

using common::testing::ErrorOf;
using testing::PatternRandom;

// A random source whose first byte after `skip` bytes is `choice`: the
// scheme byte of a C1 or S1 filled right after its 1,528 data bytes.
RandomSource SchemeRandom(uint8_t choice, size_t skip, uint8_t seed) {
  auto count = std::make_shared<size_t>(0);
  auto pattern = std::make_shared<PatternRandom>(PatternRandom{seed});
  return [=](std::span<uint8_t> out) {
    (void)(*pattern)(out);
    for (auto& b : out) {
      if ((*count)++ == skip) b = choice;
    }
    return common::Ok();
  };
}

// Runs two engines against each other, handing each one's output to the
// other in pieces of `piece` bytes. Returns the first error.
std::string Exchange(ClientHandshake& c, ServerHandshake& s, size_t piece = 1 << 20) {
  common::Bytes toServer;
  common::Bytes toClient;
  if (auto ok = c.Start(toServer); !ok) return ok.error().String();
  for (int round = 0; round < 10 && !(c.Done() && s.Done()); ++round) {
    for (size_t pos = 0; pos < toServer.size();) {
      const size_t n = std::min(piece, toServer.size() - pos);
      auto used = s.Feed({toServer.data() + pos, n}, toClient);
      if (!used) return "server: " + used.error().String();
      EXPECT_EQ(*used, n);
      pos += n;
    }
    toServer.clear();
    for (size_t pos = 0; pos < toClient.size();) {
      const size_t n = std::min(piece, toClient.size() - pos);
      auto used = c.Feed({toClient.data() + pos, n}, toServer);
      if (!used) return "client: " + used.error().String();
      pos += n;
    }
    toClient.clear();
  }
  return "";
}

TEST(Handshake, Plain) {
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1537}, size_t{1 << 20}}) {
    ClientHandshake c(false, true, PatternRandom{});
    ServerHandshake s(true, PatternRandom{50});
    EXPECT_EQ(Exchange(c, s, piece), "") << piece;
    EXPECT_TRUE(c.Done());
    EXPECT_TRUE(s.Done());
    EXPECT_TRUE(s.GetKeys().In.empty());
    EXPECT_TRUE(c.GetKeys().Out.empty());
  }
}

TEST(Handshake, PlainServerAnswersDigestClients) {
  // C0 = 3 and a C1 with a non-zero version (a client of the digest scheme,
  // as ffmpeg's): S1 has version 0 and random data, S2 echoes C1's data.
  common::Bytes in{3};
  C1S1 c1;
  c1.Time = 1234;
  c1.Version = 0x80000702;
  (void)PatternRandom{9}(c1.Data);
  in.resize(1 + c1s1Size);
  c1.MarshalTo(std::span<uint8_t, c1s1Size>(in.data() + 1, c1s1Size));
  ServerHandshake s(false, PatternRandom{});
  common::Bytes out;
  ASSERT_TRUE(s.Feed(in, out));
  ASSERT_EQ(out.size(), 1 + 2 * c1s1Size);
  EXPECT_EQ(out[0], 3);
  C1S1 s1;
  s1.Unmarshal(std::span<const uint8_t, c1s1Size>(out.data() + 1, c1s1Size));
  EXPECT_EQ(s1.Time, 0u);
  EXPECT_EQ(s1.Version, 0u);
  C2S2 s2;
  s2.Unmarshal(std::span<const uint8_t, c2s2Size>(out.data() + 1 + c1s1Size, c2s2Size));
  EXPECT_EQ(s2.Time, 0u);
  EXPECT_EQ(s2.Time2, 0u);
  EXPECT_EQ(s2.Data, c1.Data);
  EXPECT_FALSE(s.Done());
  // A non-strict server takes any C2.
  common::Bytes c2(c2s2Size, 0x42);
  ASSERT_TRUE(s.Feed(c2, out));
  EXPECT_TRUE(s.Done());
}

TEST(Handshake, Encrypted) {
  for (uint8_t clientScheme : {0, 1}) {
    for (uint8_t serverScheme : {0, 9}) {
      ClientHandshake c(true, false, SchemeRandom(clientScheme, 128 + dataSize, 1));
      ServerHandshake s(false, SchemeRandom(serverScheme, 128 + dataSize, 2));
      ASSERT_EQ(Exchange(c, s), "");
      ASSERT_EQ(c.GetKeys().In.size(), 16u);
      // The client's keyOut is the server's keyIn and the other way round.
      EXPECT_EQ(c.GetKeys().Out, s.GetKeys().In);
      EXPECT_EQ(c.GetKeys().In, s.GetKeys().Out);
      EXPECT_NE(c.GetKeys().In, c.GetKeys().Out);
    }
  }
}

// A C1 of the encrypted variant, filled with the public key given.
common::Bytes EncryptedC0C1(const PublicKey& pub, uint8_t scheme, C1S1* c1Out = nullptr) {
  C1S1 c1;
  PatternRandom rnd{3};
  int calls = 0;
  const RandomSource source = [&](std::span<uint8_t> out) {
    auto ok = rnd(out);
    if (calls++ == 1) out[0] = scheme;  // the second call draws the scheme
    return ok;
  };
  common::Bytes b{6};
  EXPECT_TRUE(c1.fill(clientKeyC1, pub, source));
  b.resize(1 + c1s1Size);
  c1.MarshalTo(std::span<uint8_t, c1s1Size>(b.data() + 1, c1s1Size));
  if (c1Out) *c1Out = c1;
  return b;
}

PublicKey KeyOf(std::initializer_list<uint8_t> tail) {
  PublicKey k{};
  std::copy(tail.begin(), tail.end(), k.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return k;
}

TEST(Handshake, ServerChecks) {
  PrivateKey priv;
  PublicKey good;
  ASSERT_TRUE(dhGenerateKeyPair(PatternRandom{}, priv, good));
  PublicKey pMinus1 = p1024;
  pMinus1.back() -= 1;

  struct Case {
    const char* name;
    common::Bytes in;
    const char* err;
  };
  C1S1 signed1;
  common::Bytes badDigest = EncryptedC0C1(good, 0, &signed1);
  badDigest[1 + 8 + DigestPosition(signed1.Data, 1)] ^= 0x01;
  PublicKey allOnes;
  allOnes.fill(0xFF);
  const Case cases[] = {
      {"version 10", {0x0A}, "invalid rtmp version (10)"},
      {"version 0", {0x00}, "invalid rtmp version (0)"},
      {"digest under neither scheme", badDigest, "unable to validate C1/S1 digest"},
      {"key 0", EncryptedC0C1(KeyOf({0}), 0), "key is < 2"},
      {"key 1", EncryptedC0C1(KeyOf({1}), 9), "key is < 2"},
      {"key p", EncryptedC0C1(p1024, 0), "key is >= p"},
      {"key above p", EncryptedC0C1(allOnes, 0), "key is >= p"},
      {"key outside the subgroup", EncryptedC0C1(pMinus1, 9), "y^q mod p is != 1"},
  };
  for (const auto& c : cases) {
    ServerHandshake s(false, PatternRandom{});
    common::Bytes out;
    EXPECT_EQ(ErrorOf(s.Feed(c.in, out)), c.err) << c.name;
    // Nothing was written before the refusal.
    EXPECT_TRUE(out.empty()) << c.name;
  }

  // A C1 valid under scheme 2 only is accepted.
  C1S1 c1;
  const auto in = EncryptedC0C1(good, 7, &c1);
  Digest d{};
  PublicKey k{};
  EXPECT_FALSE(c1.validateDigest(clientKeyC1, 1, d, k));
  EXPECT_TRUE(c1.validateDigest(clientKeyC1, 2, d, k));
  EXPECT_EQ(k, good);
  ServerHandshake s(false, PatternRandom{});
  common::Bytes out;
  ASSERT_TRUE(s.Feed(in, out));
  EXPECT_EQ(out.size(), 1 + 2 * c1s1Size);
  EXPECT_EQ(out[0], 6);
  // A C2 that is not the client's: refused.
  EXPECT_EQ(ErrorOf(s.Feed(common::Bytes(c2s2Size, 1), out)), "unable to validate C2/S2 digest");
}

TEST(Handshake, StrictPlain) {
  ServerHandshake s(true, PatternRandom{});
  common::Bytes out;
  common::Bytes c0c1(1 + c1s1Size, 5);
  c0c1[0] = 3;
  ASSERT_TRUE(s.Feed(c0c1, out));
  EXPECT_EQ(ErrorOf(s.Feed(common::Bytes(c2s2Size, 1), out)), "data in C2 does not correspond");

  ClientHandshake c(false, true, PatternRandom{});
  out.clear();
  ASSERT_TRUE(c.Start(out));
  common::Bytes answer(1 + 2 * c1s1Size, 9);
  answer[0] = 3;
  EXPECT_EQ(ErrorOf(c.Feed(answer, out)), "data in S2 does not correspond");

  // Without strict, an S2 that does not echo C1 is taken and C2 echoes S1
  // with both times 0.
  ClientHandshake loose(false, false, PatternRandom{});
  out.clear();
  ASSERT_TRUE(loose.Start(out));
  out.clear();
  ASSERT_TRUE(loose.Feed(answer, out));
  EXPECT_TRUE(loose.Done());
  ASSERT_EQ(out.size(), c2s2Size);
  EXPECT_EQ(common::Bytes(out.begin(), out.begin() + 8), common::Bytes(8, 0));
  EXPECT_EQ(common::Bytes(out.begin() + 8, out.end()), common::Bytes(dataSize, 9));
}

TEST(Handshake, ClientChecks) {
  struct Case {
    const char* name;
    bool encrypted;
    uint8_t s0;
    const char* err;
  };
  const Case cases[] = {
      {"plain, S0 10", false, 10, "invalid rtmp version (10)"},
      {"plain, S0 6", false, 6, "server replied with unexpected version 6"},
      {"encrypted, S0 3", true, 3, "server replied with unexpected version 3"},
      {"encrypted, S0 7", true, 7, "invalid rtmp version (7)"},
  };
  for (const auto& c : cases) {
    ClientHandshake h(c.encrypted, false, PatternRandom{});
    common::Bytes out;
    ASSERT_TRUE(h.Start(out));
    EXPECT_EQ(ErrorOf(h.Feed(common::Bytes{c.s0}, out)), c.err) << c.name;
  }
  // An encrypted server's S1 whose digest does not validate.
  ClientHandshake h(true, false, PatternRandom{});
  common::Bytes out;
  ASSERT_TRUE(h.Start(out));
  common::Bytes answer(1 + 2 * c1s1Size, 3);
  answer[0] = 6;
  EXPECT_EQ(ErrorOf(h.Feed(answer, out)), "unable to validate C1/S1 digest");
}

TEST(Handshake, RandomSourceFailure) {
  const RandomSource broken = [](std::span<uint8_t>) -> common::Status { return common::Fail("entropy gone"); };
  ServerHandshake s(false, broken);
  common::Bytes out;
  common::Bytes c0c1(1 + c1s1Size, 0);
  c0c1[0] = 3;
  EXPECT_EQ(ErrorOf(s.Feed(c0c1, out)), "entropy gone");
  ClientHandshake c(true, false, broken);
  EXPECT_EQ(ErrorOf(c.Start(out)), "entropy gone");
}

TEST(Handshake, PublicKeyPadding) {
  // A private key of 0 gives the public key 1, sent with leading zeros.
  PrivateKey priv;
  PublicKey pub;
  ASSERT_TRUE(dhGenerateKeyPair([](std::span<uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    return common::Ok();
  }, priv, pub));
  EXPECT_EQ(pub, KeyOf({1}));
  EXPECT_EQ(q1024[0], 0x7F);
  EXPECT_EQ(q1024.back(), 0xFF);
}

TEST(RC4, KnownVectors) {
  struct Case {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Case cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
  };
  for (const auto& c : cases) {
    auto r = RC4::New(common::AsBytes(c.key));
    ASSERT_TRUE(r);
    const auto in = common::AsBytes(c.plain);
    common::Bytes out(in.size());
    r->XORKeyStream(out, in);
    EXPECT_EQ(common::HexEncode(out), c.cipher);
  }
  EXPECT_EQ(ErrorOf(RC4::New({})), "invalid key size 0");
}

// The encrypted handshake over a pipe, then RC4 both ways: both sides agree
// on every byte, the first byte is enciphered with keystream byte 1,536, and
// the sender's buffers are left as they were.
TEST(Handshake, EncryptedOverPipe) {
  boost::asio::io_context io;
  // Named, not bound: lambdas below capture them.
  auto pipe = netconn::MakePipe(io.get_executor());
  auto& a = pipe.first;
  auto& b = pipe.second;
  common::Result<Keys> ck = common::Fail("not run");
  common::Result<Keys> sk = common::Fail("not run");
  const common::Bytes clientMsg(5000, 0x11);
  const common::Bytes serverMsg{'h', 'e', 'l', 'l', 'o'};
  common::Bytes gotByServer(clientMsg.size());
  common::Bytes gotByClient(serverMsg.size());
  common::Bytes rawFirst(1);

  testing::RunTasks(io, {
      [&]() -> common::Task<void> {
        ck = co_await DoClient(*a, true, false);
        if (!ck) co_return;
        auto ciphers = newRC4Ciphers(ck->In, ck->Out);
        RC4ReadWriter rw(*a, std::move(ciphers->first), std::move(ciphers->second));
        const common::ByteView segs[] = {common::ByteView(clientMsg).subspan(0, 100),
                                         common::ByteView(clientMsg).subspan(100)};
        EXPECT_TRUE(co_await rw.WriteAll(segs));
        EXPECT_TRUE(co_await netconn::ReadFull(rw, gotByClient));
      },
      [&]() -> common::Task<void> {
        sk = co_await DoServer(*b, false);
        if (!sk) co_return;
        // The first enciphered byte, read raw.
        EXPECT_TRUE(co_await netconn::ReadFull(*b, rawFirst));
        auto ciphers = newRC4Ciphers(sk->In, sk->Out);
        ciphers->first.Skip(1);  // the byte read raw above
        RC4ReadWriter rw(*b, std::move(ciphers->first), std::move(ciphers->second));
        EXPECT_TRUE(co_await netconn::ReadFull(rw, std::span<uint8_t>(gotByServer).subspan(1)));
        EXPECT_TRUE(co_await netconn::WriteOne(rw, serverMsg));
      },
  });
  ASSERT_TRUE(ck) << ck.error().String();
  ASSERT_TRUE(sk) << sk.error().String();
  EXPECT_EQ(ck->Out, sk->In);
  auto ks = RC4::New(ck->Out);
  ks->Skip(1536);
  uint8_t first = 0;
  ks->XORKeyStream({&first, 1}, {&rawFirst[0], 1});
  EXPECT_EQ(first, 0x11);
  EXPECT_EQ(common::ByteView(gotByServer).subspan(1).size(), clientMsg.size() - 1);
  EXPECT_EQ(common::Bytes(gotByServer.begin() + 1, gotByServer.end()),
            common::Bytes(clientMsg.begin() + 1, clientMsg.end()));
  EXPECT_EQ(gotByClient, serverMsg);
  EXPECT_EQ(clientMsg, common::Bytes(5000, 0x11));  // not enciphered in place
}

TEST(Handshake, PeerStopsMidway) {
  boost::asio::io_context io;
  // Named, not bound: lambdas below capture them.
  auto pipe = netconn::MakePipe(io.get_executor());
  auto& a = pipe.first;
  auto& b = pipe.second;
  common::Result<Keys> sk = common::Fail("not run");
  testing::RunTasks(io, {
      [&]() -> common::Task<void> {
        common::Bytes part(1 + 700, 0);
        part[0] = 3;
        EXPECT_TRUE(co_await netconn::WriteOne(*a, part));
        a->Close();
      },
      [&]() -> common::Task<void> { sk = co_await DoServer(*b, false); },
  });
  EXPECT_EQ(ErrorOf(sk), "EOF");
}

}  // namespace
}  // namespace marvoth::handshake
