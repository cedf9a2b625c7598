// Our SRTP transforms against Debian's libsrtp2, the reference: the same
// keys and packets give the same bytes, each side unprotects the other's,
// across a rollover of the sequence number.
#include "rtsplib/srtp/context.hpp"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/srtp/profile.hpp"

namespace rivelka::srtp {
namespace {

using common::testing::ErrorOf;

// libsrtp2 as the tests use it: one session for any SSRC, in one direction.
class Reference {
 public:
  // The policy handed to srtp_create holds pointers, not bytes, so the key and the MKI are first
  // copied into members and the policy points at those.
  Reference(Profile p, const common::Bytes& key, const common::Bytes& mki, bool sender) : key_(key), mki_(mki) {
    // A function-local static runs srtp_init once for the whole process, however many instances
    // the tests build; later constructors only check the stored status.
    static const srtp_err_status_t init = srtp_init();
    EXPECT_EQ(init, srtp_err_status_ok);
    // Zeroing the policy also leaves its next pointer null, which ends the list of policies that
    // srtp_create walks.
    srtp_policy_t policy{};
    switch (p) {
      case Profile::AES_CM_128_HMAC_SHA1_80:
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        break;
      case Profile::AES_CM_128_HMAC_SHA1_32:
        // Only RTP gets the 32-bit tag. RTCP keeps 80 bits, as RTCPTagLengthOf does with its 10
        // bytes for this profile.
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        break;
      case Profile::AEAD_AES_128_GCM:
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
        break;
    }
    // A wildcard SSRC makes libsrtp set up a stream when a new SSRC first shows up. The wildcard
    // is tied to one direction, hence a separate instance for sending and for receiving.
    policy.ssrc.type = sender ? ssrc_any_outbound : ssrc_any_inbound;
    if (mki_.empty()) {
      policy.key = key_.data();
    } else {
      // With an MKI, libsrtp takes its keys from an array of pointers to master keys instead of
      // the single key field; here that array has one entry.
      master_.key = key_.data();
      master_.mki_id = mki_.data();
      master_.mki_size = static_cast<unsigned>(mki_.size());
      policy.keys = masters_;
      policy.num_master_keys = 1;
    }
    policy.window_size = 1024;
    EXPECT_EQ(srtp_create(&session_, &policy), srtp_err_status_ok);
  }
  ~Reference() { srtp_dealloc(session_); }

  // Works on its own copy of the packet, so the caller keeps the plain bytes to compare with
  // later.
  common::Bytes Protect(common::Bytes pkt, bool rtcp) {
    const size_t len = pkt.size();
    // libsrtp appends the trailer in place and doesn't know the buffer's size. The 4 bytes on top
    // of SRTP_MAX_TRAILER_LEN are for the index word that SRTCP adds.
    pkt.resize(len + SRTP_MAX_TRAILER_LEN + 4);
    int n = static_cast<int>(len);
    const int use_mki = mki_.empty() ? 0 : 1;
    // n goes in as the plain length and comes back as the protected one. The last argument is the
    // index of the master key, 0 being the only one there is.
    const auto st = rtcp ? srtp_protect_rtcp_mki(session_, pkt.data(), &n, use_mki, 0)
                         : srtp_protect_mki(session_, pkt.data(), &n, use_mki, 0);
    EXPECT_EQ(st, srtp_err_status_ok);
    pkt.resize(static_cast<size_t>(n));
    return pkt;
  }

  // The plain packet, or nothing when libsrtp refuses it.
  std::optional<common::Bytes> Unprotect(common::Bytes pkt, bool rtcp) {
    int n = static_cast<int>(pkt.size());
    const int use_mki = mki_.empty() ? 0 : 1;
    const auto st = rtcp ? srtp_unprotect_rtcp_mki(session_, pkt.data(), &n, use_mki)
                         : srtp_unprotect_mki(session_, pkt.data(), &n, use_mki);
    if (st != srtp_err_status_ok) return std::nullopt;
    pkt.resize(static_cast<size_t>(n));
    return pkt;
  }

 private:
  common::Bytes key_;
  common::Bytes mki_;
  srtp_master_key_t master_{};
  // Holds the address of this object's own master_, so a copied instance would still point at the
  // master_ of the first.
  srtp_master_key_t* masters_[1] = {&master_};
  srtp_t session_ = nullptr;
};

// Key followed by salt, 30 bytes, or 28 for AEAD_AES_128_GCM. The bytes step by 7 modulo 256, so
// 0x11 gives 0x11, 0x18, 0x1f and so on; another first byte gives another key.
common::Bytes Key(Profile p, uint8_t first) {
  common::Bytes key(MasterKeyLengthOf(p) + MasterSaltLengthOf(p));
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(first + 7 * i);
  return key;
}

// An RTP packet; every third one carries two CSRCs, every fourth a header
// extension (RFC 8285 one-byte form), so that headers of every shape are
// covered; payload sizes vary from 1 to 1200 bytes.
common::Bytes RTP(uint32_t ssrc, uint16_t seq, size_t payload) {
  // The shape follows from the sequence number alone: 12 has both parts, so its first byte is 0x92
  // and its header 12 + 8 + 8 = 28 bytes; 13 has neither and stays at 12 bytes.
  const bool csrcs = seq % 3 == 0;
  const bool extension = seq % 4 == 0;
  common::Bytes p = {static_cast<uint8_t>(0x80 | (extension ? 0x10 : 0) | (csrcs ? 2 : 0)),
                     0x60,
                     static_cast<uint8_t>(seq >> 8),
                     static_cast<uint8_t>(seq),
                     0x00,
                     0x01,
                     static_cast<uint8_t>(seq >> 4),
                     static_cast<uint8_t>(seq),
                     static_cast<uint8_t>(ssrc >> 24),
                     static_cast<uint8_t>(ssrc >> 16),
                     static_cast<uint8_t>(ssrc >> 8),
                     static_cast<uint8_t>(ssrc)};
  if (csrcs) p.insert(p.end(), {0, 0, 0, 1, 0, 0, 0, 2});
  // The extension goes after the CSRCs, as RTP orders them. Its length field of 1 counts the one
  // 32-bit word after the first four bytes: an element with ID 1 and one data byte, then two bytes
  // of padding.
  if (extension) p.insert(p.end(), {0xbe, 0xde, 0x00, 0x01, 0x10, 0xaa, 0x00, 0x00});
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i * 31 + seq));
  return p;
}

// A sender report with one reception block and an SDES chunk.
common::Bytes RTCP(uint32_t ssrc, uint8_t salt) {
  // The length field counts 32-bit words less one: 0x0c means 13 words, 52 bytes, which are these
  // 8 and the 44 that follow.
  common::Bytes p = {0x81,
                     200,
                     0x00,
                     0x0c,
                     static_cast<uint8_t>(ssrc >> 24),
                     static_cast<uint8_t>(ssrc >> 16),
                     static_cast<uint8_t>(ssrc >> 8),
                     static_cast<uint8_t>(ssrc)};
  for (int i = 0; i < 44; ++i) p.push_back(static_cast<uint8_t>(salt + i));
  // A length of 3 means 16 bytes, so the compound packet is 68 bytes long. The zeros end the item
  // list and pad the chunk to a whole word.
  p.insert(p.end(), {0x81, 202, 0x00, 0x03, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                     static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc), 0x01, 0x02, 'a', 'b', 0, 0, 0, 0});
  return p;
}

// Context protects in place: it gets a buffer with spare room and the length of the packet inside
// it, and returns the new length. The resend flag counts for RTP only; with rtcp set it is
// ignored.
common::Result<common::Bytes> Protect(Context& ctx, common::Bytes pkt, bool rtcp, bool resend = false) {
  const size_t len = pkt.size();
  pkt.resize(len + MaxRTCPTrailer);
  auto n = rtcp ? ctx.ProtectRTCP(pkt, len) : resend ? ctx.ResendRTP(pkt, len) : ctx.ProtectRTP(pkt, len);
  if (!n) return common::Fail(n.error());
  pkt.resize(*n);
  return pkt;
}

// Takes the packet by value because Context decrypts in place. The tests can thus feed the same
// protected bytes again to provoke a replay.
common::Result<common::Bytes> Unprotect(Context& ctx, common::Bytes pkt, bool rtcp) {
  auto n = rtcp ? ctx.UnprotectRTCP(pkt) : ctx.UnprotectRTP(pkt);
  if (!n) return common::Fail(n.error());
  pkt.resize(*n);
  return pkt;
}

struct Case {
  Profile profile;
  common::Bytes mki;
};

// The MKI is tried with both kinds of transform because its place differs: before the tag with
// HMAC-SHA1, after it with GCM.
const Case kCases[] = {
    {Profile::AES_CM_128_HMAC_SHA1_80, {}},    {Profile::AES_CM_128_HMAC_SHA1_32, {}},
    {Profile::AEAD_AES_128_GCM, {}},           {Profile::AES_CM_128_HMAC_SHA1_80, {0xde, 0xad, 0xbe, 0xef}},
    {Profile::AEAD_AES_128_GCM, {0x01, 0x02}},
};

std::string Name(const Case& c) { return std::string(ProfileName(c.profile)) + (c.mki.empty() ? "" : " with MKI"); }

// Four parties share one key: a sender and a receiver of ours and of libsrtp's. Both senders see
// the same packets in the same order, so their indexes advance together and their output can be
// compared byte by byte.
TEST(SRTPContext, ByteEqualToReferenceAcrossRollover) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(Name(c));
    const common::Bytes key = Key(c.profile, 0x11);
    auto ours = Context::New(c.profile, key, c.mki);
    ASSERT_TRUE(ours) << ours.error().Message();
    auto our_in = Context::New(c.profile, key, c.mki);
    ASSERT_TRUE(our_in);
    Reference theirs(c.profile, key, c.mki, true);
    Reference their_in(c.profile, key, c.mki, false);

    // Two SSRCs, the first wrapping its sequence number twice over the run
    // (65500 -> 0 -> ... and the rollover counter then reads 1).
    size_t n = 0;
    for (uint32_t i = 0; i < 120; ++i) {
      for (const uint32_t ssrc : {0x1234abcdu, 0x00000007u}) {
        // 65480 + 56 is 65536, which the cast turns into 0: the first SSRC wraps at i = 56 and
        // ends at 63, while SSRC 7 runs from 0 to 119 and never wraps. Interleaving the two shows
        // that each SSRC has a rollover counter of its own.
        const auto seq = static_cast<uint16_t>(ssrc == 7 ? i : 65480 + i);
        // The payload size jumps about, 1 byte for i = 0, 98 for i = 1, 1165 for i = 12 and 62 for
        // i = 13, so that lengths on and off the 16-byte AES block are met.
        const common::Bytes plain = RTP(ssrc, seq, 1 + (i * 97) % 1200);
        const common::Bytes want = theirs.Protect(plain, false);
        auto got = Protect(**ours, plain, false);
        ASSERT_TRUE(got) << got.error().Message();
        ASSERT_EQ(*got, want) << "ssrc " << ssrc << " seq " << seq;
        EXPECT_EQ(got->size(), plain.size() + (*ours)->RTPOverhead());
        // Each side unprotects what the other made.
        EXPECT_EQ(Unprotect(**our_in, want, false).value_or(common::Bytes{}), plain);
        // A refusal becomes an empty packet through value_or, so it shows up as a mismatch instead
        // of a read of a missing value.
        EXPECT_EQ(their_in.Unprotect(*got, false).value_or(common::Bytes{}), plain);
        // SRTCP packets are mixed in with the RTP ones, since SRTCP counts its packets with an
        // index of its own that the sequence numbers and their rollover must not disturb.
        if (i % 10 == 0) {
          const common::Bytes rtcp = RTCP(ssrc, static_cast<uint8_t>(i));
          const common::Bytes want_rtcp = theirs.Protect(rtcp, true);
          auto got_rtcp = Protect(**ours, rtcp, true);
          ASSERT_TRUE(got_rtcp);
          ASSERT_EQ(*got_rtcp, want_rtcp) << "rtcp " << ssrc << " " << i;
          EXPECT_EQ(got_rtcp->size(), rtcp.size() + (*ours)->RTCPOverhead());
          EXPECT_EQ(Unprotect(**our_in, want_rtcp, true).value_or(common::Bytes{}), rtcp);
        }
        ++n;
      }
    }
    EXPECT_EQ((*ours)->ROC(0x1234abcd), 1u);
    EXPECT_EQ((*our_in)->ROC(0x1234abcd), 1u);
    EXPECT_EQ((*ours)->ROC(7), 0u);
    // 120 rounds of two SSRCs, proof that the loop ran to its end.
    EXPECT_EQ(n, 240u);
  }
}

TEST(SRTPContext, ReceiverEstimatesIndexAroundRollover) {
  // Packets reordered across the wrap: 65534 comes after 0 and 1.
  for (const Case& c : kCases) {
    SCOPED_TRACE(Name(c));
    const common::Bytes key = Key(c.profile, 0x40);
    Reference theirs(c.profile, key, c.mki, true);
    auto in = Context::New(c.profile, key, c.mki);
    ASSERT_TRUE(in);
    std::vector<common::Bytes> sent;
    // Protected in sending order, so libsrtp moves to rollover counter 1 at sequence number 0; the
    // first three packets belong to counter 0.
    for (const uint16_t seq : {65533, 65534, 65535, 0, 1, 2}) sent.push_back(theirs.Protect(RTP(5, seq, 100), false));
    // Positions in sent, arriving as 65533, 0, 1, 65534, 2, 65535. The counter isn't in the
    // packet, so the receiver has to infer it: 0 after 65533 means the next counter, 65534 after 1
    // means the previous one. A wrong guess fails authentication.
    for (const size_t i : {0, 3, 4, 1, 5, 2}) {
      EXPECT_TRUE(Unprotect(**in, sent[i], false)) << i;
    }
    // The late 65535 was the last to arrive, yet it must not pull the counter back to 0.
    EXPECT_EQ((*in)->ROC(5), 1u);
    EXPECT_TRUE(Unprotect(**in, sent[1], false).error().Is(ErrReplay));
  }
}

// The steps share one sender and one receiver per case and build on each other: the failures come
// before the packet that must still pass, and the jump past the window comes after the checks on
// sequence number 100.
TEST(SRTPContext, Refusals) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(Name(c));
    const common::Bytes key = Key(c.profile, 0x70);
    auto out = Context::New(c.profile, key, c.mki);
    auto in = Context::New(c.profile, key, c.mki);
    ASSERT_TRUE(out && in);
    const common::Bytes plain = RTP(9, 100, 50);
    const common::Bytes enc = *Protect(**out, plain, false);

    // An altered byte anywhere but in a MKI fails authentication and leaves
    // the state as it was: the genuine packet passes afterwards.
    const size_t last_tag_byte = enc.size() - 1 - (c.profile == Profile::AEAD_AES_128_GCM ? c.mki.size() : 0);
    // Bytes 1 and 13 lie in the header, which is sent in clear but authenticated. Sequence number
    // 100 brings an extension, and byte 13 is part of its identifier, so the header still parses
    // and it is the tag that fails.
    for (size_t at : {size_t{1}, size_t{13}, last_tag_byte}) {
      common::Bytes altered = enc;
      altered[at] ^= 0x40;
      EXPECT_TRUE(Unprotect(**in, altered, false).error().Is(ErrAuthFailed)) << at;
    }
    if (!c.mki.empty()) {
      common::Bytes other = enc;
      // Hits the last byte of the MKI. With HMAC-SHA1, an 80-bit tag and 4 bytes of MKI, the
      // packet has 84 bytes and the index is 84 - (1 + 14 - 4) = 73, right before the tag.
      other[enc.size() - (c.profile == Profile::AEAD_AES_128_GCM ? 1 : 1 + (*out)->RTPOverhead() - c.mki.size())] ^= 1;
      EXPECT_EQ(ErrorOf(Unprotect(**in, other, false)), "srtp: unknown MKI");
    }
    EXPECT_EQ(Unprotect(**in, enc, false).value_or(common::Bytes{}), plain);
    EXPECT_TRUE(Unprotect(**in, enc, false).error().Is(ErrReplay));
    EXPECT_EQ((*in)->ROC(9), 0u);

    // The sender refuses an index twice, except for a resend, which gives
    // the same bytes.
    EXPECT_TRUE(Protect(**out, plain, false).error().Is(ErrReplay));
    // Same index, key and plain bytes give the same output, so a resend doesn't use the keystream
    // for other data.
    EXPECT_EQ(Protect(**out, plain, false, true).value_or(common::Bytes{}), enc);

    // Older than the window.
    const common::Bytes far = *Protect(**out, RTP(9, 100 + 2000, 50), false);
    ASSERT_TRUE(Unprotect(**in, far, false));
    EXPECT_TRUE(Protect(**out, RTP(9, 101, 50), false).error().Is(ErrReplay)) << "the sender refuses it too";
    // The first sender won't protect 101 any more, so a fresh one with the same key makes an
    // authentic packet that only the receiver's window can reject.
    auto other_sender = Context::New(c.profile, key, c.mki);
    const auto old = Protect(**other_sender, RTP(9, 101, 50), false);
    ASSERT_TRUE(old);
    EXPECT_TRUE(Unprotect(**in, *old, false).error().Is(ErrReplay));

    // SRTCP: replay, alteration.
    const common::Bytes rtcp = RTCP(9, 1);
    const common::Bytes enc_rtcp = *Protect(**out, rtcp, true);
    common::Bytes altered = enc_rtcp;
    // Byte 10 is past the 8 bytes that SRTCP leaves in clear. The genuine packet passes right
    // after, so the failed attempt didn't mark its index as seen.
    altered[10] ^= 1;
    EXPECT_TRUE(Unprotect(**in, altered, true).error().Is(ErrAuthFailed));
    EXPECT_EQ(Unprotect(**in, enc_rtcp, true).value_or(common::Bytes{}), rtcp);
    EXPECT_TRUE(Unprotect(**in, enc_rtcp, true).error().Is(ErrReplay));

    // Packets too short for a header and a trailer, and headers whose
    // CSRCs or extension run past the packet, are refused, not read past.
    for (size_t n = 0; n < enc.size(); ++n) {
      common::Bytes b(enc.begin(), enc.begin() + static_cast<ptrdiff_t>(n));
      EXPECT_FALSE(Unprotect(**in, b, false)) << n;
      EXPECT_FALSE(Unprotect(**in, b, true)) << n;
    }
    common::Bytes lying = RTP(9, 300, 4);
    // The packet has 32 bytes, but 15 CSRCs alone would put the end of its header at 12 + 60 = 72.
    lying[0] |= 0x1f;  // 15 CSRCs and an extension: longer than the packet
    EXPECT_EQ(ErrorOf(Protect(**out, lying, false)), "srtp: invalid RTP header");
    common::Bytes room = RTP(9, 301, 4);
    const size_t len = room.size();
    // One byte less than the trailer needs. ProtectRTP is called directly because the Protect
    // helper makes room of MaxRTCPTrailer bytes.
    room.resize(len + (*out)->RTPOverhead() - 1);
    EXPECT_EQ(ErrorOf((*out)->ProtectRTP(room, len)), "srtp: no room for the trailer");
  }
}

TEST(SRTPContext, PresetRolloverCounter) {
  const common::Bytes key = Key(Profile::AEAD_AES_128_GCM, 3);
  auto out = Context::New(Profile::AEAD_AES_128_GCM, key, {});
  auto in = Context::New(Profile::AEAD_AES_128_GCM, key, {});
  ASSERT_TRUE(out && in);
  // The counter takes part in the protection but isn't sent, so both ends have to be set to the
  // same value before the first packet.
  ASSERT_TRUE((*out)->SetROC(77, 5));
  ASSERT_TRUE((*in)->SetROC(77, 5));
  EXPECT_EQ((*in)->ROC(77), 5u);
  // 40000 is in the upper half of the sequence space. As the first packet after a preset it must
  // be taken with counter 5, not as a late one of counter 4.
  const common::Bytes plain = RTP(77, 40000, 10);
  auto enc = Protect(**out, plain, false);
  ASSERT_TRUE(enc);
  EXPECT_EQ(Unprotect(**in, *enc, false).value_or(common::Bytes{}), plain);
  EXPECT_EQ((*in)->ROC(77), 5u);
  // Going back would allow indexes that were already used, so a lower counter is refused while a
  // higher one is accepted.
  EXPECT_EQ(ErrorOf((*in)->SetROC(77, 4)), "srtp: rollover counter moves back");
  ASSERT_TRUE((*in)->SetROC(77, 6));
  EXPECT_EQ((*in)->ROC(77), 6u);
}

TEST(SRTPContext, KeysFromExportedMaterial) {
  common::Bytes material(60);
  // Each byte's value is its offset, so a wrong split shows in the values themselves.
  for (size_t i = 0; i < material.size(); ++i) material[i] = static_cast<uint8_t>(i);
  auto client = KeysFromExportedMaterial(Profile::AES_CM_128_HMAC_SHA1_80, material, true);
  ASSERT_TRUE(client);
  // client key 0-15, server key 16-31, client salt 32-45, server salt 46-59
  common::Bytes client_key(material.begin(), material.begin() + 16);
  client_key.insert(client_key.end(), material.begin() + 32, material.begin() + 46);
  common::Bytes server_key(material.begin() + 16, material.begin() + 32);
  server_key.insert(server_key.end(), material.begin() + 46, material.end());
  EXPECT_EQ(client->Local, client_key);
  EXPECT_EQ(client->Remote, server_key);
  auto server = KeysFromExportedMaterial(Profile::AES_CM_128_HMAC_SHA1_80, material, false);
  // The server's view is the client's with the two directions swapped.
  EXPECT_EQ(server->Local, server_key);
  EXPECT_EQ(server->Remote, client_key);

  auto gcm = KeysFromExportedMaterial(Profile::AEAD_AES_128_GCM, common::ByteView(material).first(56), true);
  ASSERT_TRUE(gcm);
  EXPECT_EQ(gcm->Local.size(), 28u);
  // Two 16-byte keys and the client's 12-byte salt come first, so the server's salt starts at 16 +
  // 16 + 12 = 44, and it sits behind the 16 key bytes in Remote.
  EXPECT_EQ(gcm->Remote[16], 44) << "the server salt follows the client's 12 bytes";
  // Surplus material is refused rather than cut, since a length that doesn't fit the profile would
  // mean a wrong split.
  EXPECT_EQ(ErrorOf(KeysFromExportedMaterial(Profile::AEAD_AES_128_GCM, material, true)),
            "srtp: keying material of 60 bytes, want 56");
}

TEST(SRTPContext, InvalidKeys) {
  // 16 bytes are a key without its salt. The next check passes 30 bytes, right for the AES_CM
  // profiles but 2 too many for GCM.
  EXPECT_EQ(ErrorOf(Context::New(common::Bytes(16), {})), "srtp: invalid master key length 16");
  EXPECT_EQ(ErrorOf(Context::New(Profile::AEAD_AES_128_GCM, common::Bytes(30), {})),
            "srtp: invalid master key length 30");
  EXPECT_EQ(ErrorOf(Context::New(common::Bytes(30), common::Bytes(129))), "srtp: MKI too long (129 bytes)");
}

TEST(SRTPContext, StreamsAreCapped) {
  const common::Bytes key = Key(Profile::AES_CM_128_HMAC_SHA1_80, 9);
  auto out = Context::New(key, {});
  ASSERT_TRUE(out);
  // Each new SSRC takes up a stream, 0 included, so this fills the table exactly and the next SSRC
  // is the first one refused.
  for (uint32_t ssrc = 0; ssrc < MaxStreams; ++ssrc) ASSERT_TRUE(Protect(**out, RTP(ssrc, 1, 1), false));
  EXPECT_EQ(ErrorOf(Protect(**out, RTP(MaxStreams, 1, 1), false)), "srtp: too many SSRCs");
}

}  // namespace
}  // namespace rivelka::srtp
