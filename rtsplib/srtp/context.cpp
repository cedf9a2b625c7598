/*
 * Turns plain RTP and RTCP packets into protected ones and back, in place. New derives the session
 * keys from the master key and keys the ciphers of the chosen profile. Each packet then takes the
 * same path: find the state of its SSRC, work out its index, check that index against the replay
 * window, build an IV from salt, SSRC and index, and run the cipher and the tag. The window or the
 * SRTCP counter moves only after those steps succeed, so a rejected packet cannot shift the state
 * that later packets depend on.
 */
#include "rtsplib/srtp/context.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "common/big_endian.hpp"
#include "common/format.hpp"
#include "rtsplib/srtp/cipher.hpp"

namespace rivelka::srtp {
namespace {

// RFC 3711 section 4.3.1: the labels of the session keys.
enum Label : uint8_t {
  RTPEncryption = 0x00,
  RTPAuthentication = 0x01,
  RTPSalt = 0x02,
  RTCPEncryption = 0x03,
  RTCPAuthentication = 0x04,
  RTCPSalt = 0x05,
};

constexpr size_t RTPHeaderLength = 12;
// The part of an RTCP packet that stays in clear: the first header word and the sender's SSRC.
constexpr size_t RTCPHeaderLength = 8;
// The E flag of an SRTCP index: the packet is encrypted.
constexpr uint32_t EncryptedFlag = 0x80000000;
// Serves both as the highest index that may be sent and as the mask that strips the E flag from a
// received word.
constexpr uint32_t MaxSRTCPIndex = 0x7fffffff;

inline constexpr common::ErrorKind ErrCipher{"srtp: cipher failure"};
inline constexpr common::ErrorKind ErrInvalidRTPHeader{"srtp: invalid RTP header"};
inline constexpr common::ErrorKind ErrInvalidRTCPHeader{"srtp: invalid RTCP header"};
inline constexpr common::ErrorKind ErrTooShort{"srtp: packet too short"};
inline constexpr common::ErrorKind ErrNoRoom{"srtp: no room for the trailer"};
inline constexpr common::ErrorKind ErrUnknownMKI{"srtp: unknown MKI"};

using common::bigendian::Get16;
using common::bigendian::Get32;
using common::bigendian::Put32;

// The length of an RTP header with its CSRCs and extension (RFC 3550
// section 5.1), which must fit in `pkt`; 0 when it does not.
size_t HeaderLength(const uint8_t* pkt, size_t len) {
  if (len < RTPHeaderLength) return 0;
  // With a first byte of 0x92 the CSRC count is 2, so n is 12 + 8 = 20. The X bit is set too, and
  // an extension of 3 words then gives 20 + 4 + 12 = 36.
  size_t n = RTPHeaderLength + 4 * static_cast<size_t>(pkt[0] & 0x0f);
  if ((pkt[0] & 0x10) != 0) {
    // The extension's own 4-byte header must lie inside the packet before its length field is
    // read.
    if (n + 4 > len) return 0;
    n += 4 + 4 * static_cast<size_t>(Get16(pkt + n + 2));
  }
  return n <= len ? n : 0;
}

bool HasRoom(std::span<uint8_t> buf, size_t len, size_t trailer) {
  // The first test keeps the unsigned subtraction in the second from wrapping around.
  return len <= buf.size() && buf.size() - len >= trailer;
}

}  // namespace

// Session keys and the OpenSSL contexts keyed with them.
struct Context::Crypto {
  AESCounter rtp_cipher, rtcp_cipher;  // AES_CM profiles
  HMACSHA1 rtp_mac, rtcp_mac;
  // An AESGCM is keyed for one direction, so a context that does both needs a pair for RTP and a
  // pair for RTCP.
  AESGCM rtp_seal, rtp_open, rtcp_seal, rtcp_open;  // AEAD_AES_128_GCM
  // Sized for the longer salt; under AEAD_AES_128_GCM only the first 12 bytes are derived and
  // used.
  uint8_t rtp_salt[MasterSaltLength] = {};
  uint8_t rtcp_salt[MasterSaltLength] = {};

  // The counter block of AES_CM (RFC 3711 section 4.1.1): the salt, then
  // two zero bytes, XORed with the SSRC at bytes 4-7 and the index at bytes
  // 8-13.
  static void CounterIV(const uint8_t* salt, uint32_t ssrc, uint64_t index, uint8_t* iv) {
    std::memcpy(iv, salt, MasterSaltLength);
    // These two bytes count the AES blocks within one packet. The index stays out of them, so the
    // key streams of neighbouring packets do not overlap.
    iv[14] = iv[15] = 0;
    for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    // Index 0x10005 (ROC 1, sequence number 5) is XORed in as the bytes 00 00 00 01 00 05.
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
  }

  // The IV of AEAD_AES_128_GCM (RFC 7714 sections 8.1 and 9.1): two zero
  // bytes, the SSRC, then the ROC and sequence number (SRTP) or two zero
  // bytes and the 31-bit SRTCP index, XORed with the 12-byte salt.
  static void GCMIV(const uint8_t* salt, uint32_t ssrc, uint32_t high, uint32_t low, uint8_t* iv) {
    iv[0] = iv[1] = 0;
    Put32(iv + 2, ssrc);
    // Only the low 16 bits of `high` are used. For ROC 0x00012345 and sequence number 0x0678, SRTP
    // passes high = 0x0001 and low = 0x23450678, which gives 00 01 23 45 06 78 in bytes 6 to 11.
    iv[6] = static_cast<uint8_t>(high >> 8);
    iv[7] = static_cast<uint8_t>(high);
    Put32(iv + 8, low);
    for (size_t i = 0; i < GCMIVLength; ++i) iv[i] ^= salt[i];
  }
};

Context::Window::Seen Context::Window::Check(uint64_t index) const {
  // Before the first index there is nothing to compare with, and an index above the highest cannot
  // have been seen.
  if (!started || index > highest) return Seen::No;
  // With highest at 5000, index 3977 is 1023 behind and still tracked, while 3976 is 1024 behind
  // and too old. Its ring position now belongs to index 5000.
  if (highest - index >= ReplayWindowSize) return Seen::TooOld;
  const uint64_t bit = index % ReplayWindowSize;
  return (bits[bit / 64] >> (bit % 64) & 1) != 0 ? Seen::Yes : Seen::No;
}

void Context::Window::Add(uint64_t index) {
  // A jump of a whole window or more leaves no old bit valid, so the ring is cleared at once and
  // the loop below has nothing to do. Callers run Check first: an index that is too old would set
  // the bit of a newer one.
  if (!started || index >= highest + ReplayWindowSize) {
    std::memset(bits, 0, sizeof(bits));
    started = true;
    highest = index;
  }
  // Positions between the old highest and the new one are free again: they
  // last held indexes that have left the window.
  for (; highest < index; ++highest) {
    // Going from 100 to 103 clears the bits of 101, 102 and 103, and only 103 is set afterwards,
    // so 101 and 102 are still accepted if they arrive late.
    const uint64_t bit = (highest + 1) % ReplayWindowSize;
    bits[bit / 64] &= ~(uint64_t{1} << (bit % 64));
  }
  const uint64_t bit = index % ReplayWindowSize;
  bits[bit / 64] |= uint64_t{1} << (bit % 64);
}

common::Result<std::unique_ptr<Context>> Context::New(common::ByteView key_and_salt, common::ByteView mki) {
  return New(Profile::AES_CM_128_HMAC_SHA1_80, key_and_salt, mki);
}

common::Result<std::unique_ptr<Context>> Context::New(Profile p, common::ByteView key_and_salt, common::ByteView mki) {
  const size_t key_len = MasterKeyLengthOf(p);
  const size_t salt_len = MasterSaltLengthOf(p);
  // The exact length is needed because the salt is found only by its offset behind the key.
  if (key_and_salt.size() != key_len + salt_len) {
    return common::Fail(common::Sprintf("srtp: invalid master key length %d", key_and_salt.size()));
  }
  if (mki.size() > MaxMKILength) return common::Fail(common::Sprintf("srtp: MKI too long (%d bytes)", mki.size()));

  // RFC 3711 section 4.3 with a key derivation rate of 0: each session key
  // is the AES_CM key stream of the master key from the counter block made
  // of the master salt (a 12-byte salt padded with zeros, RFC 7714 section
  // 11) XORed with the label at byte 7.
  AESCounter prf;
  if (!prf.Init(key_and_salt.first(key_len))) return common::Fail(ErrCipher);
  auto derive = [&](Label label, uint8_t* out, size_t n) {
    uint8_t iv[AESBlockLength] = {};
    std::memcpy(iv, key_and_salt.data() + key_len, salt_len);
    iv[7] ^= label;
    // Apply XORs the key stream over the buffer, so zeros there leave the key stream itself. A
    // 20-byte authentication key takes one AES block and 4 bytes of the next.
    std::memset(out, 0, n);
    return prf.Apply(iv, out, n);
  };
  auto c = std::make_unique<Crypto>();
  uint8_t rtp_key[16], rtcp_key[16];
  // The chain stops at the first failure, and the branches below then key nothing.
  bool ok = derive(RTPEncryption, rtp_key, sizeof(rtp_key)) && derive(RTCPEncryption, rtcp_key, sizeof(rtcp_key)) &&
            derive(RTPSalt, c->rtp_salt, salt_len) && derive(RTCPSalt, c->rtcp_salt, salt_len);
  // Only the objects of the chosen profile are keyed. The others stay without a key, so the packet
  // methods must branch on gcm_ before they touch one.
  if (ok && p == Profile::AEAD_AES_128_GCM) {
    ok = c->rtp_seal.Init(rtp_key, true) && c->rtp_open.Init(rtp_key, false) && c->rtcp_seal.Init(rtcp_key, true) &&
         c->rtcp_open.Init(rtcp_key, false);
  } else if (ok) {
    uint8_t rtp_auth[SessionAuthKeyLength], rtcp_auth[SessionAuthKeyLength];
    ok = derive(RTPAuthentication, rtp_auth, sizeof(rtp_auth)) &&
         derive(RTCPAuthentication, rtcp_auth, sizeof(rtcp_auth)) && c->rtp_cipher.Init(rtp_key) &&
         c->rtcp_cipher.Init(rtcp_key) && c->rtp_mac.Init(rtp_auth) && c->rtcp_mac.Init(rtcp_auth);
    OPENSSL_cleanse(rtp_auth, sizeof(rtp_auth));
    OPENSSL_cleanse(rtcp_auth, sizeof(rtcp_auth));
  }
  // Wiped before `ok` is tested, so the failure path clears the stack copies too. OPENSSL_cleanse
  // is used because a plain memset on arrays about to go out of scope may be optimised away.
  OPENSSL_cleanse(rtp_key, sizeof(rtp_key));
  OPENSSL_cleanse(rtcp_key, sizeof(rtcp_key));
  if (!ok) return common::Fail(ErrCipher);
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Context>(new Context(p, std::move(c), mki));
}

Context::Context(Profile p, std::unique_ptr<Crypto> c, common::ByteView mki)
    : profile_(p),
      gcm_(p == Profile::AEAD_AES_128_GCM),
      rtp_tag_(RTPTagLengthOf(p)),
      rtcp_tag_(RTCPTagLengthOf(p)),
      mki_(mki.begin(), mki.end()),
      crypto_(std::move(c)) {}

// Defined here because unique_ptr needs the complete Crypto type to delete it, and the header only
// declares that type.
Context::~Context() = default;

Context::Stream* Context::Find(uint32_t ssrc) {
  // Packets of one SSRC tend to come in runs, so the hash lookup is skipped when the SSRC repeats.
  // The cached pointer stays valid because no method erases a stream; code that does so must reset
  // last_.
  if (last_ != nullptr && last_ssrc_ == ssrc) return last_;
  auto it = streams_.find(ssrc);
  if (it == streams_.end()) return nullptr;
  last_ssrc_ = ssrc;
  last_ = &it->second;  // elements of the map keep their address
  return last_;
}

common::Result<Context::Stream*> Context::Make(uint32_t ssrc) {
  if (Stream* s = Find(ssrc)) return s;
  // Tested only after the lookup failed, so SSRCs already known keep working when the table is
  // full.
  if (streams_.size() >= MaxStreams) return common::Fail("srtp: too many SSRCs");
  last_ssrc_ = ssrc;
  // operator[] inserts a default Stream: no preset, and both windows not started.
  last_ = &streams_[ssrc];
  return last_;
}

common::Status Context::SetROC(uint32_t ssrc, uint32_t roc) {
  auto s = Make(ssrc);
  if (!s) return common::Fail(s.error());
  Window& w = (*s)->rtp;
  // Without an SRTP index there is no window to move, so the value waits in preset_roc for the
  // first packet.
  if (!w.started) {
    (*s)->preset_roc = roc;
    return common::Ok();
  }
  const uint32_t current = static_cast<uint32_t>(w.highest >> 16);
  if (roc < current) return common::Fail("srtp: rollover counter moves back");
  if (roc > current) {
    // The last sequence number is kept as the reference for later estimates: a highest index of
    // 0x00020010 moved to ROC 5 becomes 0x00050010.
    const uint64_t seq = w.highest & 0xffff;
    w = Window{};
    w.Add(uint64_t{roc} << 16 | seq);
  }
  return common::Ok();
}

uint32_t Context::ROC(uint32_t ssrc) const {
  // Looks in the map directly because Find updates the cached stream and so cannot be called from
  // a const method.
  auto it = streams_.find(ssrc);
  if (it == streams_.end()) return 0;
  const Stream& s = it->second;
  return s.rtp.started ? static_cast<uint32_t>(s.rtp.highest >> 16) : s.preset_roc;
}

namespace {

// The index of a packet from its sequence number and the highest index of
// its SSRC (RFC 3711 section 3.3.1 and appendix A); nothing when it would
// lie before index 0.
std::optional<uint64_t> EstimateIndex(bool started, uint64_t highest, uint32_t preset_roc, uint16_t seq) {
  // With a preset of 2, sequence number 7 gives 2 * 65536 + 7 = 131079.
  if (!started) return uint64_t{preset_roc} << 16 | seq;
  // Signed 64-bit values let the counter step below 0 or past 32 bits, where the range check at
  // the end can see it.
  const int64_t roc = static_cast<int64_t>(highest >> 16);
  const int64_t s_l = static_cast<int64_t>(highest & 0xffff);
  int64_t v = roc;
  if (s_l < 32768) {
    // A late packet from before a wrap: with ROC 1 and s_l = 10, sequence number 65530 is 65520
    // ahead, so it belongs to ROC 0.
    if (seq - s_l > 32768) v = roc - 1;
  } else if (s_l - 32768 > seq) {
    // The sequence number has wrapped: with s_l = 65530, sequence number 3 is less than 32762 and
    // belongs to the next ROC.
    v = roc + 1;
  }
  if (v < 0 || v > 0xffffffff) return std::nullopt;
  return static_cast<uint64_t>(v) << 16 | seq;
}

}  // namespace

common::Result<size_t> Context::ProtectRTP(std::span<uint8_t> buf, size_t len) { return Protect(buf, len, false); }

common::Result<size_t> Context::ResendRTP(std::span<uint8_t> buf, size_t len) { return Protect(buf, len, true); }

common::Result<size_t> Context::Protect(std::span<uint8_t> buf, size_t len, bool resend) {
  // Also proves that len lies within buf, which the header parsing below relies on.
  if (!HasRoom(buf, len, rtp_tag_ + mki_.size())) return common::Fail(ErrNoRoom);
  uint8_t* pkt = buf.data();
  const size_t hl = HeaderLength(pkt, len);
  if (hl == 0) return common::Fail(ErrInvalidRTPHeader);
  const uint32_t ssrc = Get32(pkt + 8);
  const uint16_t seq = Get16(pkt + 2);
  auto made = Make(ssrc);
  if (!made) return common::Fail(made.error());
  Stream& s = **made;
  const auto index = EstimateIndex(s.rtp.started, s.rtp.highest, s.preset_roc, seq);
  if (!index) return common::Fail(ErrReplay);
  // A resend may repeat an index still inside the window. Beyond it nothing is known about the
  // index, so both callers are refused.
  if (const auto seen = s.rtp.Check(*index); seen == Window::Seen::TooOld || (seen == Window::Seen::Yes && !resend)) {
    return common::Fail(ErrReplay);
  }
  const uint32_t roc = static_cast<uint32_t>(*index >> 16);

  size_t out = len;
  if (gcm_) {
    // header | ciphertext | tag | MKI
    uint8_t iv[GCMIVLength];
    Crypto::GCMIV(crypto_->rtp_salt, ssrc, roc >> 16, roc << 16 | seq, iv);
    // The header is authenticated but stays readable. The tag lands right behind the ciphertext,
    // in the room checked above.
    if (!crypto_->rtp_seal.Seal(iv, {pkt, hl}, {}, pkt + hl, len - hl, pkt + len)) return common::Fail(ErrCipher);
    out += GCMTagLength;
    // The MKI is copied in after the tag is made, so the tag does not cover it.
    if (!mki_.empty()) std::memcpy(pkt + out, mki_.data(), mki_.size());
    out += mki_.size();
  } else {
    // header | ciphertext | MKI | tag; the tag covers the header, the
    // ciphertext and the ROC (RFC 3711 section 4.2).
    uint8_t iv[AESBlockLength];
    Crypto::CounterIV(crypto_->rtp_salt, ssrc, *index, iv);
    // Encryption comes first because the tag is computed over the ciphertext.
    if (!crypto_->rtp_cipher.Apply(iv, pkt + hl, len - hl)) return common::Fail(ErrCipher);
    uint8_t roc_bytes[4];
    Put32(roc_bytes, roc);
    uint8_t mac[SHA1Length];
    // The ROC is not sent in the packet. Mixing it in makes the check fail at a receiver that has
    // estimated a different one.
    if (!crypto_->rtp_mac.Compute({pkt, len}, roc_bytes, mac)) return common::Fail(ErrCipher);
    if (!mki_.empty()) std::memcpy(pkt + out, mki_.data(), mki_.size());
    out += mki_.size();
    // Only the first rtp_tag_ of the 20 MAC bytes are sent.
    std::memcpy(pkt + out, mac, rtp_tag_);
    out += rtp_tag_;
  }
  // For a resent index this sets a bit that is already set, which changes nothing.
  s.rtp.Add(*index);
  return out;
}

common::Result<size_t> Context::UnprotectRTP(std::span<uint8_t> pkt) {
  const size_t len = pkt.size();
  const size_t trailer = rtp_tag_ + mki_.size();
  // Keeps the subtraction below from wrapping and leaves at least a fixed header to parse.
  if (len < RTPHeaderLength + trailer) return common::Fail(ErrTooShort);
  uint8_t* p = pkt.data();
  const size_t body = len - trailer;  // header and ciphertext
  // Measured against the body rather than the whole packet, so a CSRC count or extension length
  // cannot reach into the trailer.
  const size_t hl = HeaderLength(p, body);
  if (hl == 0) return common::Fail(ErrInvalidRTPHeader);
  const uint32_t ssrc = Get32(p + 8);
  const uint16_t seq = Get16(p + 2);

  // A new SSRC is kept only once its first packet passed.
  Stream blank;
  Stream* found = Find(ssrc);
  const Stream& s = found != nullptr ? *found : blank;
  const auto index = EstimateIndex(s.rtp.started, s.rtp.highest, s.preset_roc, seq);
  // The replay check comes before any cryptography, so a repeated packet costs little. It only
  // reads the window, since the index is not authenticated yet.
  if (!index || s.rtp.Check(*index) != Window::Seen::No) return common::Fail(ErrReplay);
  const uint32_t roc = static_cast<uint32_t>(*index >> 16);

  if (gcm_) {
    // header | ciphertext | tag | MKI
    if (!mki_.empty() && std::memcmp(p + len - mki_.size(), mki_.data(), mki_.size()) != 0) {
      return common::Fail(ErrUnknownMKI);
    }
    uint8_t iv[GCMIVLength];
    Crypto::GCMIV(crypto_->rtp_salt, ssrc, roc >> 16, roc << 16 | seq, iv);
    // The tag starts at `body`, straight after the ciphertext; the MKI behind it was compared
    // above.
    if (!crypto_->rtp_open.Open(iv, {p, hl}, {}, p + hl, body - hl, p + body)) return common::Fail(ErrAuthFailed);
  } else {
    // header | ciphertext | MKI | tag
    const size_t mki_at = len - trailer;
    if (!mki_.empty() && std::memcmp(p + mki_at, mki_.data(), mki_.size()) != 0) return common::Fail(ErrUnknownMKI);
    uint8_t roc_bytes[4];
    Put32(roc_bytes, roc);
    uint8_t mac[SHA1Length];
    // The tag is checked before anything is decrypted, so a forged packet under these profiles is
    // refused with its bytes unchanged.
    if (!crypto_->rtp_mac.Compute({p, body}, roc_bytes, mac)) return common::Fail(ErrCipher);
    // Compares the truncated tag in a time that does not depend on where the first difference
    // lies.
    if (CRYPTO_memcmp(mac, p + len - rtp_tag_, rtp_tag_) != 0) return common::Fail(ErrAuthFailed);
    uint8_t iv[AESBlockLength];
    Crypto::CounterIV(crypto_->rtp_salt, ssrc, *index, iv);
    if (!crypto_->rtp_cipher.Apply(iv, p + hl, body - hl)) return common::Fail(ErrCipher);
  }
  // Reached only by a packet that passed. A new SSRC takes a place in the table here, and the call
  // fails when the table is full.
  auto kept = Make(ssrc);
  if (!kept) return common::Fail(kept.error());
  (*kept)->rtp.Add(*index);
  return body;
}

common::Result<size_t> Context::ProtectRTCP(std::span<uint8_t> buf, size_t len) {
  if (!HasRoom(buf, len, rtcp_tag_ + 4 + mki_.size())) return common::Fail(ErrNoRoom);
  if (len < RTCPHeaderLength) return common::Fail(ErrInvalidRTCPHeader);
  uint8_t* pkt = buf.data();
  const uint32_t ssrc = Get32(pkt + 4);
  auto made = Make(ssrc);
  if (!made) return common::Fail(made.error());
  Stream& s = **made;
  // An index has 31 bits, and wrapping around would reuse key streams, so sending stops for this
  // SSRC.
  if (s.rtcp_sent >= MaxSRTCPIndex) return common::Fail("srtp: SRTCP index exhausted");
  const uint32_t index = s.rtcp_sent + 1;
  uint8_t e_index[4];
  // The flag shares the word with the index: the first packet carries 80 00 00 01.
  Put32(e_index, EncryptedFlag | index);

  size_t out = len;
  if (gcm_) {
    // header | ciphertext | tag | E + index | MKI; the header and the E
    // flag with the index are the additional data (RFC 7714 section 9.1).
    uint8_t iv[GCMIVLength];
    Crypto::GCMIV(crypto_->rtcp_salt, ssrc, 0, index, iv);
    // The flag and index form the second piece of additional data, because they lie behind the tag
    // and not next to the header.
    if (!crypto_->rtcp_seal.Seal(iv, {pkt, RTCPHeaderLength}, e_index, pkt + RTCPHeaderLength, len - RTCPHeaderLength,
                                 pkt + len)) {
      return common::Fail(ErrCipher);
    }
    out += GCMTagLength;
    std::memcpy(pkt + out, e_index, 4);
    out += 4;
    if (!mki_.empty()) std::memcpy(pkt + out, mki_.data(), mki_.size());
    out += mki_.size();
  } else {
    // header | ciphertext | E + index | MKI | tag (RFC 3711 section 3.4)
    uint8_t iv[AESBlockLength];
    Crypto::CounterIV(crypto_->rtcp_salt, ssrc, index, iv);
    if (!crypto_->rtcp_cipher.Apply(iv, pkt + RTCPHeaderLength, len - RTCPHeaderLength)) {
      return common::Fail(ErrCipher);
    }
    std::memcpy(pkt + out, e_index, 4);
    out += 4;
    uint8_t mac[SHA1Length];
    // At this point `out` ends after the index word, so the tag covers that word but not the MKI.
    if (!crypto_->rtcp_mac.Compute({pkt, out}, {}, mac)) return common::Fail(ErrCipher);
    if (!mki_.empty()) std::memcpy(pkt + out, mki_.data(), mki_.size());
    out += mki_.size();
    std::memcpy(pkt + out, mac, rtcp_tag_);
    out += rtcp_tag_;
  }
  // Counted only once the packet is complete, so a cipher failure does not use up an index.
  s.rtcp_sent = index;
  return out;
}

common::Result<size_t> Context::UnprotectRTCP(std::span<uint8_t> pkt) {
  const size_t len = pkt.size();
  const size_t trailer = rtcp_tag_ + 4 + mki_.size();
  if (len < RTCPHeaderLength + trailer) return common::Fail(ErrTooShort);
  uint8_t* p = pkt.data();
  const uint32_t ssrc = Get32(p + 4);
  // Where the E flag and index lie, and the end of the ciphertext.
  const size_t index_at = gcm_ ? len - mki_.size() - 4 : len - rtcp_tag_ - mki_.size() - 4;
  const size_t body = len - trailer;
  const uint32_t e_index = Get32(p + index_at);
  const uint32_t index = e_index & MaxSRTCPIndex;
  const bool encrypted = (e_index & EncryptedFlag) != 0;

  Stream* found = Find(ssrc);
  // The SRTCP index travels in the packet, so nothing is estimated here. An SSRC without a stream
  // has no window and goes straight to the tag check.
  if (found != nullptr && found->rtcp.Check(index) != Window::Seen::No) return common::Fail(ErrReplay);

  if (gcm_) {
    if (!mki_.empty() && std::memcmp(p + len - mki_.size(), mki_.data(), mki_.size()) != 0) {
      return common::Fail(ErrUnknownMKI);
    }
    uint8_t iv[GCMIVLength];
    Crypto::GCMIV(crypto_->rtcp_salt, ssrc, 0, index, iv);
    const uint8_t* tag = p + body;
    // Unencrypted (E = 0): the whole packet is additional data.
    const bool opened = encrypted ? crypto_->rtcp_open.Open(iv, {p, RTCPHeaderLength}, {p + index_at, 4},
                                                            p + RTCPHeaderLength, body - RTCPHeaderLength, tag)
                                  : crypto_->rtcp_open.Open(iv, {p, body}, {p + index_at, 4}, p + body, 0, tag);
    if (!opened) return common::Fail(ErrAuthFailed);
  } else {
    if (!mki_.empty() && std::memcmp(p + index_at + 4, mki_.data(), mki_.size()) != 0) {
      return common::Fail(ErrUnknownMKI);
    }
    uint8_t mac[SHA1Length];
    // The MAC covers everything through the index word, so neither the E flag nor the index can be
    // altered unnoticed.
    if (!crypto_->rtcp_mac.Compute({p, index_at + 4}, {}, mac)) return common::Fail(ErrCipher);
    if (CRYPTO_memcmp(mac, p + len - rtcp_tag_, rtcp_tag_) != 0) return common::Fail(ErrAuthFailed);
    // With E = 0 the packet was only authenticated, and running the cipher would garble plain
    // bytes.
    if (encrypted) {
      uint8_t iv[AESBlockLength];
      Crypto::CounterIV(crypto_->rtcp_salt, ssrc, index, iv);
      if (!crypto_->rtcp_cipher.Apply(iv, p + RTCPHeaderLength, body - RTCPHeaderLength)) {
        return common::Fail(ErrCipher);
      }
    }
  }
  // As for RTP, the index is recorded only after authentication, so a forged high index cannot
  // push the window past genuine packets.
  auto kept = Make(ssrc);
  if (!kept) return common::Fail(kept.error());
  (*kept)->rtcp.Add(index);
  return body;
}

}  // namespace rivelka::srtp
