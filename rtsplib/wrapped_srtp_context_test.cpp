/*
 * Checks that an input context built from a MIKEY message or an SDES attribute undoes what an
 * output context did, and that bad messages, keys and packets are refused with the expected error.
 * The helpers give their contexts the same fixed key and build packets deterministically, so a
 * test can rebuild a packet and compare it byte for byte. Messages come from ContextToMikey, are
 * altered where a refusal is wanted, and go to MikeyToContext. Contexts keep rollover and replay
 * state between calls, so the order of packets within a test is part of what it checks.
 */
#include "rtsplib/wrapped_srtp_context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/test_util.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtp/packet.hpp"
#include "rtsplib/srtp/context.hpp"

namespace rivelka {
namespace {

using common::testing::ErrorOf;
using namespace std::chrono_literals;

// The bytes run from 0x30 to 0x4d without repeats, so a shifted key or a swapped key and salt
// cannot compare equal.
common::Bytes TestKey() {
  common::Bytes key(SRTPKeyLength);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x30 + i);
  return key;
}

// Key, MKI and SSRCs must be set before Initialize, which reads them. Tests also use the result as
// a receiver, with an empty SSRC list, since the key is the same in both directions. EXPECT is
// used because ASSERT needs a function that returns void.
std::unique_ptr<WrappedSRTPContext> OutputContext(std::vector<uint32_t> ssrcs, common::Bytes mki = {}) {
  auto ctx = std::make_unique<WrappedSRTPContext>();
  ctx->Key = TestKey();
  ctx->MKI = std::move(mki);
  ctx->SSRCs = std::move(ssrcs);
  EXPECT_TRUE(ctx->Initialize());
  return ctx;
}

common::Bytes RTPPacket(uint32_t ssrc, uint16_t seq) {
  rtp::Packet p;
  p.PayloadType = 96;
  p.SequenceNumber = seq;
  // Unsigned arithmetic wraps here without harm: sequence number 65535 gives 5898150000, stored as
  // 1603182704.
  p.Timestamp = 90000u * seq;
  p.SSRC = ssrc;
  p.Marker = true;
  // Six payload bytes after the 12-byte fixed header make an 18-byte packet, so offsets 12 to 17
  // are the encrypted part.
  p.Payload = common::SharedBytes(common::Bytes{0x65, 0x88, 0x84, 0x00, 0x33, 0xff});
  return *p.Marshal();
}

common::Bytes RTCPPacket(uint32_t ssrc) {
  rtcp::SenderReport sr;
  sr.SSRC = ssrc;
  sr.NTPTime = 0xe8f3a4b180000000;
  sr.RTPTime = 1234;
  sr.PacketCount = 5;
  sr.OctetCount = 500;
  return *sr.Marshal();
}

// Decrypts a copy of `enc` with `ctx`; returns the plain packet.
common::Result<common::Bytes> Decrypt(WrappedSRTPContext& ctx, const common::Bytes& enc, bool rtcp = false) {
  // Decryption works in place, so the copy keeps `enc` intact for a second receiver or a replay
  // attempt.
  common::Bytes buf = enc;
  auto n = rtcp ? ctx.DecryptRTCP(buf) : ctx.DecryptRTP(buf);
  if (!n) return common::Fail(n.error());
  // What follows the plain length is left over from the tag and MKI; cutting it off lets callers
  // compare with the original packet.
  buf.resize(*n);
  return buf;
}

// Stamped with the current wall time, so a MikeyToContext call with the default `now` passes the
// one-hour check.
mikey::Message MessageOf(const WrappedSRTPContext& ctx) {
  auto msg = ContextToMikey(ctx);
  EXPECT_TRUE(msg);
  return *msg;
}

// The reference points into `msg`, so changes through it alter the message itself; removing
// payloads invalidates it. A missing payload throws, which ends the test as failed.
template <typename T>
T& PayloadOf(mikey::Message& msg) {
  for (auto& p : msg.Payloads) {
    if (auto* t = std::get_if<T>(&p)) return *t;
  }
  throw std::runtime_error("payload not found");
}

TEST(WrappedSRTPContext, MikeyRoundTrip) {
  for (const common::Bytes& mki : {common::Bytes{}, common::Bytes{0xde, 0xad, 0xbe, 0xef}}) {
    auto out = OutputContext({0x11223344, 0x55667788}, mki);
    auto msg = MessageOf(*out);

    // The message survives its wire form.
    auto wire = msg.Marshal();
    ASSERT_TRUE(wire);
    mikey::Message back;
    ASSERT_TRUE(back.Unmarshal(*wire));
    // From here `back` stands in for the peer's copy: the input context is made from it, so the
    // keys have really passed through the wire form.
    ASSERT_EQ(back, msg);

    EXPECT_EQ(msg.Header.Version, 1);
    // The order is T, RAND, SP, KEMAC. MikeyRefusals removes payloads by these indices and must
    // follow if the order changes.
    ASSERT_EQ(msg.Payloads.size(), 4u);
    EXPECT_TRUE(std::holds_alternative<mikey::PayloadT>(msg.Payloads[0]));
    EXPECT_EQ(std::get<mikey::PayloadRAND>(msg.Payloads[1]).Data.size(), 16u);
    const auto& sp = std::get<mikey::PayloadSP>(msg.Payloads[2]);
    ASSERT_EQ(sp.PolicyParams.size(), 8u);
    EXPECT_EQ(sp.PolicyParams[7].Type, mikey::PayloadSPPolicyParamTypeAuthTagLen);
    // The length is in bytes: 10 bytes are the 80 bits of the suite's tag. The braces make one
    // byte of value 10, not ten bytes.
    EXPECT_EQ(sp.PolicyParams[7].Value, common::Bytes{10});
    const auto& key = std::get<mikey::PayloadKEMAC>(msg.Payloads[3]).SubPayloads.at(0);
    EXPECT_EQ(key.KV, mki.empty() ? mikey::SubPayloadKeyDataKVNull : mikey::SubPayloadKeyDataKVSPI);

    auto in = MikeyToContext(back);
    ASSERT_TRUE(in) << in.error().Message();
    EXPECT_EQ((*in)->Key, TestKey());
    EXPECT_EQ((*in)->MKI, mki);
    EXPECT_EQ((*in)->SSRCs, (std::vector<uint32_t>{0x11223344, 0x55667788}));
    // The message was made before anything was sent, so both counters are still 0.
    EXPECT_EQ((*in)->StartROCs, (std::vector<uint32_t>{0, 0}));

    // What the output context protects, the input context made from its
    // message unprotects.
    for (const uint32_t ssrc : out->SSRCs) {
      const common::Bytes plain = RTPPacket(ssrc, 7);
      common::Bytes enc = plain;
      ASSERT_TRUE(out->EncryptRTP(enc));
      // The 18-byte packet grows to 28 bytes, or to 32 with the 4-byte MKI.
      EXPECT_EQ(enc.size(), plain.size() + SRTPOverhead + mki.size());
      // The RTP header stays readable under SRTP, so the comparison starts at offset 12 and stops
      // before the MKI and tag.
      EXPECT_NE(common::Bytes(enc.begin() + 12, enc.begin() + plain.size()),
                common::Bytes(plain.begin() + 12, plain.end()));
      auto dec = Decrypt(**in, enc);
      ASSERT_TRUE(dec) << dec.error().Message();
      EXPECT_EQ(*dec, plain);

      const common::Bytes rtcp = RTCPPacket(ssrc);
      common::Bytes enc_rtcp = rtcp;
      ASSERT_TRUE(out->EncryptRTCP(enc_rtcp));
      EXPECT_EQ(enc_rtcp.size(), rtcp.size() + SRTCPOverhead + mki.size());
      auto dec_rtcp = Decrypt(**in, enc_rtcp, true);
      ASSERT_TRUE(dec_rtcp) << dec_rtcp.error().Message();
      EXPECT_EQ(*dec_rtcp, rtcp);
    }
  }
}

TEST(WrappedSRTPContext, MikeyRefusals) {
  auto out = OutputContext({1});
  // One reading serves both sides, so the time the test takes does not blur the offsets.
  const auto now = std::chrono::system_clock::now();
  auto at = [&](std::chrono::system_clock::duration offset) {
    auto msg = ContextToMikey(*out, now + offset);
    return ErrorOf(MikeyToContext(*msg, now));
  };
  EXPECT_EQ(at(-59min), "");
  EXPECT_EQ(at(59min), "");
  EXPECT_EQ(at(-61min), "NTP difference is too high");
  EXPECT_EQ(at(61min), "NTP difference is too high");
  {
    // Exactly one hour either way passes (measured from the time as decoded).
    auto msg = MessageOf(*out);
    // NTP time counts fractions of 2^-32 s, so decoding may not return the exact clock reading.
    // Measuring from the decoded value makes the one-hour limit exact, and one microsecond more
    // must fail.
    const auto sent = ntp::Decode(PayloadOf<mikey::PayloadT>(msg).TSValue);
    EXPECT_EQ(ErrorOf(MikeyToContext(msg, sent + 1h)), "");
    EXPECT_EQ(ErrorOf(MikeyToContext(msg, sent - 1h)), "");
    EXPECT_EQ(ErrorOf(MikeyToContext(msg, sent + 1h + 1us)), "NTP difference is too high");
  }

  // `change` edits a fresh message; an empty `error` means that the message must still be
  // accepted.
  struct Case {
    const char* name;
    std::function<void(mikey::Message&)> change;
    std::string error;
  };
  auto drop = [](size_t index) { return [index](mikey::Message& m) { m.Payloads.erase(m.Payloads.begin() + index); }; };
  // The inner lambda captures by value because it runs after `param` has returned.
  auto param = [](mikey::PayloadSPPolicyParamType type, common::Bytes value) {
    return [type, value](mikey::Message& m) {
      for (auto& p : PayloadOf<mikey::PayloadSP>(m).PolicyParams) {
        if (p.Type == type) p.Value = value;
      }
    };
  };
  const Case cases[] = {
      {"no T", drop(0), "time payload not present"},
      {"no SP", drop(2), "SP payload not present"},
      {"no KEMAC", drop(3), "KEMAC payload not present"},
      {"key length 32", param(mikey::PayloadSPPolicyParamTypeSessionEncrKeyLen, {32}),
       "missing or unsupported policy: PayloadSPPolicyParamTypeSessionEncrKeyLen"},
      {"two-byte value", param(mikey::PayloadSPPolicyParamTypeEncrAlg, {0, 1}),
       "missing or unsupported policy: PayloadSPPolicyParamTypeEncrAlg"},
      {"SRTCP unencrypted", param(mikey::PayloadSPPolicyParamTypeSRTCPEncrOffOn, {0}),
       "missing or unsupported policy: PayloadSPPolicyParamTypeSRTCPEncrOffOn"},
      {"missing auth", [](mikey::Message& m) {
         auto& ps = PayloadOf<mikey::PayloadSP>(m).PolicyParams;
         std::erase_if(ps, [](const auto& p) { return p.Type == mikey::PayloadSPPolicyParamTypeSRTPAuthOffOn; });
       },
       "missing or unsupported policy: PayloadSPPolicyParamTypeSRTPAuthOffOn"},
      // Unchecked parameters may differ.
      {"tag length 4", param(mikey::PayloadSPPolicyParamTypeAuthTagLen, {4}), ""},
      {"two keys", [](mikey::Message& m) {
         auto& k = PayloadOf<mikey::PayloadKEMAC>(m);
         // Even an identical second key is refused: the number of keys counts, not their content.
         k.SubPayloads.push_back(k.SubPayloads[0]);
       },
       "multiple keys are present"},
      {"46-byte key", [](mikey::Message& m) { PayloadOf<mikey::PayloadKEMAC>(m).SubPayloads[0].KeyData.resize(46); },
       "unexpected key size: 46"},
  };
  for (const auto& c : cases) {
    // A new message for each case keeps the changes from adding up.
    auto msg = MessageOf(*out);
    c.change(msg);
    EXPECT_EQ(ErrorOf(MikeyToContext(msg)), c.error) << c.name;
  }
}

TEST(WrappedSRTPContext, SDES) {
  sdes::SDES s{1, "AES_CM_128_HMAC_SHA1_80", TestKey()};
  auto in = SDESToContext(s);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_TRUE((*in)->MKI.empty());
  EXPECT_TRUE((*in)->SSRCs.empty());

  // Same key as the attribute, and a first packet with rollover counter 0, which is what a context
  // without preset counters assumes.
  auto out = OutputContext({42});
  common::Bytes enc = RTPPacket(42, 1);
  ASSERT_TRUE(out->EncryptRTP(enc));
  EXPECT_TRUE(Decrypt(**in, enc));

  // Each refusal has one wrong field: here the key is valid, below the suite is.
  EXPECT_EQ(ErrorOf(SDESToContext({1, "AES_CM_128_HMAC_SHA1_32", TestKey()})),
            "unsupported SDES crypto suite: AES_CM_128_HMAC_SHA1_32");
  EXPECT_EQ(ErrorOf(SDESToContext({1, "AES_CM_128_HMAC_SHA1_80", common::Bytes(16)})), "unexpected SDES key size: 16");
}

TEST(WrappedSRTPContext, RolloverCounters) {
  constexpr uint32_t ssrc = 0xcafe;
  auto out = OutputContext({ssrc});
  EXPECT_EQ(out->ROC(ssrc), 0u);
  EXPECT_EQ(out->ROC(0xbeef), 0u);

  std::vector<common::Bytes> sent;
  // The packet index is counter * 65536 + sequence number: the first two packets have counter 0,
  // and the last two have indices 65536 and 65537 under counter 1.
  for (const uint16_t seq : {65534, 65535, 0, 1}) {
    sent.push_back(RTPPacket(ssrc, seq));
    ASSERT_TRUE(out->EncryptRTP(sent.back()));
  }
  EXPECT_EQ(out->ROC(ssrc), 1u);

  // A receiver keyed late, by a message that carries the current counter,
  // decrypts the packets after the wrap; one that assumes 0 cannot.
  auto msg = MessageOf(*out);
  EXPECT_EQ(msg.Header.CSIDMapInfo.at(0).ROC, 1u);
  auto late = MikeyToContext(msg);
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)->StartROCs, std::vector<uint32_t>{1});
  EXPECT_EQ((*late)->ROC(ssrc), 1u) << "preset before the first packet";
  EXPECT_EQ(Decrypt(**late, sent[3]).value_or(common::Bytes{}), RTPPacket(ssrc, 1));
  EXPECT_EQ((*late)->ROC(ssrc), 1u);

  auto fresh = OutputContext({});
  EXPECT_TRUE(Decrypt(*fresh, sent[0])) << "ROC 0 before the wrap";
  EXPECT_TRUE(Decrypt(*fresh, sent[1]));
  // A new context is needed: `fresh` has seen 65535 and would infer the wrap from sequence number
  // 1. This one guesses counter 0, and as the counter is part of the authenticated data, the tag
  // does not match.
  auto wrong = OutputContext({});
  EXPECT_TRUE(Decrypt(*wrong, sent[3]).error().Is(srtp::ErrAuthFailed));
}

TEST(WrappedSRTPContext, Refusals) {
  auto out = OutputContext({9});
  auto in = OutputContext({});
  common::Bytes enc = RTPPacket(9, 100);
  ASSERT_TRUE(out->EncryptRTP(enc));

  common::Bytes altered = enc;
  // Offset 14 lies in the encrypted payload, so the header still parses and the tag check has to
  // catch the flipped bit.
  altered[14] ^= 1;
  EXPECT_TRUE(Decrypt(*in, altered).error().Is(srtp::ErrAuthFailed));
  // This must pass after the altered copy: a packet that fails authentication must not mark its
  // sequence number as seen.
  ASSERT_TRUE(Decrypt(*in, enc));
  EXPECT_TRUE(Decrypt(*in, enc).error().Is(srtp::ErrReplay));

  // Packets too short to hold a header and a tag are refused, not read past.
  for (size_t n = 0; n < 24; ++n) {
    // Lengths 22 and 23 have room for a 12-byte header and a 10-byte tag, but a truncated packet
    // still cannot pass the replay and tag checks.
    common::Bytes b(enc.begin(), enc.begin() + static_cast<ptrdiff_t>(n));
    EXPECT_FALSE(in->DecryptRTP(b)) << n;
    EXPECT_FALSE(in->DecryptRTCP(b)) << n;
  }

  WrappedSRTPContext bad;
  bad.Key = common::Bytes(16);
  EXPECT_EQ(ErrorOf(bad.Initialize()), "srtp: invalid master key length 16");
  // Without Initialize there is no SRTP state, and the call must return an error instead of
  // crashing.
  WrappedSRTPContext uninitialised;
  common::Bytes pkt = RTPPacket(1, 1);
  EXPECT_FALSE(uninitialised.EncryptRTP(pkt));
}

// One output context serves a stream's writer and the tasks that send RTCP
// and build MIKEY messages at the same time (run under ThreadSanitizer too).
TEST(SRTPConcurrency, SharedOutputContext) {
  auto out = OutputContext({1, 2, 3});
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (uint32_t ssrc = 1; ssrc <= 3; ++ssrc) {
    // `ssrc` is captured by value because the loop changes it. Each SSRC has one thread, so its
    // sequence numbers stay in order while the threads compete for the shared context.
    threads.emplace_back([&, ssrc] {
      for (uint16_t seq = 0; seq < 300; ++seq) {
        common::Bytes p = RTPPacket(ssrc, seq);
        if (!out->EncryptRTP(p)) failed = true;
        common::Bytes r = RTCPPacket(ssrc);
        if (!out->EncryptRTCP(r)) failed = true;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 100; ++i) {
      // Reads the rollover counters of the three SSRCs while the other threads are protecting
      // packets.
      if (!ContextToMikey(*out)) failed = true;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed.load());
}

}  // namespace
}  // namespace rivelka
