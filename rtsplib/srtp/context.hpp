// SRTP and SRTCP (RFC 3711, RFC 7714): the one module of the code base that
// protects and unprotects RTP and RTCP packets.
//
// A `Context` protects or unprotects the RTP and RTCP packets of any number
// of SSRCs with one master key and salt, under one profile (profile.hpp):
// AES_CM_128_HMAC_SHA1_80 (RFC 3711's default, the one of RTSPS),
// AES_CM_128_HMAC_SHA1_32 or AEAD_AES_128_GCM (WebRTC). The transforms are
// our own, on OpenSSL's EVP ciphers and MACs; session keys come from the
// master key by RFC 3711's key derivation (key derivation rate 0). The state
// of an SSRC (rollover counter, highest index, replay window, SRTCP index)
// is made by its first packet that passes; its rollover counter can be
// preset before that packet and read at any time.
//
//   auto ctx = srtp::Context::New(srtp::Profile::AEAD_AES_128_GCM, key_and_salt, {});
//   if (!ctx) ...
//   std::vector<uint8_t> buf(len + srtp::MaxRTPTrailer); // packet in the first len bytes
//   auto n = (*ctx)->ProtectRTP(buf, len);               // protected length
//
// A context serves one direction in practice (an output context protects,
// an input context unprotects), but nothing stops one from doing both: an
// SSRC's index state is shared by the two. A Context is not safe for
// concurrent use: its owner serialises the calls.
//
// Replay protection (RFC 3711 section 3.3.2) keeps a window of 1024 indexes
// per SSRC, for SRTP and for SRTCP; the sender side refuses to protect an
// index twice (the key stream would be reused on other bytes), except
// through ResendRTP, which a retransmission that a NACK asked for uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/srtp/profile.hpp"

namespace rivelka::srtp {

inline constexpr size_t MasterKeyLength = 16;
// The master salt of the AES_CM profiles; AEAD_AES_128_GCM's has 12 bytes.
inline constexpr size_t MasterSaltLength = 14;
inline constexpr size_t SessionAuthKeyLength = 20;
// The tag of AES_CM_128_HMAC_SHA1_80.
inline constexpr size_t RTPTagLength = 10;
// The most an MKI may hold.
inline constexpr size_t MaxMKILength = 128;
// Room after an RTP packet that ProtectRTP needs under any profile: the tag
// and the MKI.
inline constexpr size_t MaxRTPTrailer = 16 + MaxMKILength;
// Room after an RTCP packet that ProtectRTCP needs: also the SRTCP index.
inline constexpr size_t MaxRTCPTrailer = MaxRTPTrailer + 4;
// Indexes that the replay window of an SSRC remembers.
inline constexpr uint64_t ReplayWindowSize = 1024;
// SSRCs whose state one context keeps; the packet of one more SSRC fails.
inline constexpr size_t MaxStreams = 4096;

// Failures that callers tell apart: a packet that fails its authentication
// check (wrong key, or altered), and a packet that was already received or
// is too old for the replay window.
inline constexpr common::ErrorKind ErrAuthFailed{"srtp: authentication failed"};
inline constexpr common::ErrorKind ErrReplay{"srtp: replayed or too old packet"};

class Context {
 public:
  // A context under AES_CM_128_HMAC_SHA1_80 with the master key followed by
  // the master salt (30 bytes) and, when `mki` is not empty, that master key
  // identifier, which every protected packet then carries. Fails with
  // "srtp: invalid master key length %d", "srtp: MKI too long (%d bytes)" or
  // "srtp: cipher failure".
  [[nodiscard]] static common::Result<std::unique_ptr<Context>> New(common::ByteView key_and_salt,
                                                                    common::ByteView mki);
  // The same under any profile; the key and salt have
  // MasterKeyLengthOf(p) + MasterSaltLengthOf(p) bytes.
  [[nodiscard]] static common::Result<std::unique_ptr<Context>> New(Profile p, common::ByteView key_and_salt,
                                                                    common::ByteView mki);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  [[nodiscard]] Profile GetProfile() const { return profile_; }

  // Presets the rollover counter of an SSRC whose first packet has not yet
  // passed (RFC 3711 section 3.3.1): that packet's index is roc * 65536 plus
  // its sequence number. On an SSRC already running it moves the counter
  // forward (and forgets the replay window); it fails with "srtp: rollover
  // counter moves back" rather than move it back.
  [[nodiscard]] common::Status SetROC(uint32_t ssrc, uint32_t roc);
  // The rollover counter of an SSRC: its preset until its first packet,
  // then the one of its highest index; 0 for an SSRC never seen.
  [[nodiscard]] uint32_t ROC(uint32_t ssrc) const;

  // Protects the RTP packet held in the first `len` bytes of `buf`, in
  // place; `buf` has at least MaxRTPTrailer bytes more. Returns the
  // protected length. Fails with ErrReplay for an index already protected
  // or too old, "srtp: invalid RTP header" or "srtp: no room for the
  // trailer".
  [[nodiscard]] common::Result<size_t> ProtectRTP(std::span<uint8_t> buf, size_t len);
  // The same for a packet that was protected before and is sent again (a
  // retransmission asked for by a NACK): its index may have been used, and
  // the same packet gives the same bytes. Fails with ErrReplay only when
  // the index is older than the replay window.
  [[nodiscard]] common::Result<size_t> ResendRTP(std::span<uint8_t> buf, size_t len);
  // The same for a compound RTCP packet, with MaxRTCPTrailer bytes of room;
  // each call takes the SSRC's next SRTCP index (from 1).
  [[nodiscard]] common::Result<size_t> ProtectRTCP(std::span<uint8_t> buf, size_t len);
  // Unprotects a protected RTP packet in place; returns the plain length.
  // Fails with ErrAuthFailed, ErrReplay, "srtp: invalid RTP header",
  // "srtp: packet too short" or "srtp: unknown MKI". A packet that fails
  // leaves the state as it was (its bytes may have changed).
  [[nodiscard]] common::Result<size_t> UnprotectRTP(std::span<uint8_t> pkt);
  [[nodiscard]] common::Result<size_t> UnprotectRTCP(std::span<uint8_t> pkt);

  // The bytes a protected packet adds: the tag (and SRTCP index) and the MKI.
  [[nodiscard]] size_t RTPOverhead() const { return rtp_tag_ + mki_.size(); }
  [[nodiscard]] size_t RTCPOverhead() const { return rtcp_tag_ + 4 + mki_.size(); }

 private:
  struct Crypto;
  // Indexes already seen, as a ring of bits over the last ReplayWindowSize
  // indexes up to the highest.
  struct Window {
    bool started = false;
    uint64_t highest = 0;
    uint64_t bits[ReplayWindowSize / 64] = {};

    enum class Seen { No, Yes, TooOld };
    [[nodiscard]] Seen Check(uint64_t index) const;
    void Add(uint64_t index);
  };
  struct Stream {
    uint32_t preset_roc = 0;  // until the first SRTP packet
    Window rtp;               // indexes: 48 bits, the ROC in the upper 32
    Window rtcp;              // SRTCP indexes received
    uint32_t rtcp_sent = 0;   // the last SRTCP index sent
  };

  Context(Profile p, std::unique_ptr<Crypto> c, common::ByteView mki);
  common::Result<size_t> Protect(std::span<uint8_t> buf, size_t len, bool resend);
  // The stream of an SSRC, or nullptr.
  Stream* Find(uint32_t ssrc);
  // The stream of an SSRC, made when missing; fails past MaxStreams.
  common::Result<Stream*> Make(uint32_t ssrc);

  Profile profile_;
  bool gcm_;
  size_t rtp_tag_;
  size_t rtcp_tag_;
  common::Bytes mki_;
  std::unique_ptr<Crypto> crypto_;
  std::unordered_map<uint32_t, Stream> streams_;
  // The stream of the last packet, which the next packet most likely has.
  uint32_t last_ssrc_ = 0;
  Stream* last_ = nullptr;
};

}  // namespace rivelka::srtp
