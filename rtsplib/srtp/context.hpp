// SRTP and SRTCP (RFC 3711) over libsrtp2: the one module of the code base
// that includes libsrtp's headers.
//
// A `Context` protects or unprotects the RTP and RTCP packets of any number
// of SSRCs with one master key and salt, under the default transform of RFC
// 3711 (AES-128 in counter mode, HMAC-SHA1 with an 80-bit tag; called
// AES_CM_128_HMAC_SHA1_80 in RFC 4568). Streams are created on the first
// packet of each SSRC; the rollover counter of an SSRC can be preset before
// that packet and read at any time.
//
//   auto ctx = srtp::Context::New(key_and_salt, mki);     // Result<unique_ptr>
//   if (!ctx) ...
//   std::vector<uint8_t> buf(len + srtp::MaxRTPTrailer); // packet in the first len bytes
//   auto n = (*ctx)->ProtectRTP(buf, len);               // protected length
//
// libsrtp is initialised once per process, on the first `New`, and never shut
// down (its global state is a few debug modules). A Context is not safe for
// concurrent use: its owner serialises the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::srtp {

inline constexpr size_t MasterKeyLength = 16;
inline constexpr size_t MasterSaltLength = 14;
inline constexpr size_t SessionAuthKeyLength = 20;
inline constexpr size_t RTPTagLength = 10;
// The most an MKI may hold.
inline constexpr size_t MaxMKILength = 128;
// Room after an RTP packet that ProtectRTP needs: the tag and the MKI.
inline constexpr size_t MaxRTPTrailer = 16 + MaxMKILength;
// Room after an RTCP packet that ProtectRTCP needs: also the SRTCP index.
inline constexpr size_t MaxRTCPTrailer = MaxRTPTrailer + 4;

// Failures that callers tell apart: a packet that fails its authentication
// check (wrong key, or altered), and a packet that was already received or
// is too old for the replay window.
inline constexpr common::ErrorKind ErrAuthFailed{"srtp: authentication failed"};
inline constexpr common::ErrorKind ErrReplay{"srtp: replayed or too old packet"};

class Context {
 public:
  // A context with the master key followed by the master salt (30 bytes)
  // and, when `mki` is not empty, that master key identifier, which every
  // protected packet then carries. Fails with "srtp: invalid master key
  // length %d", "srtp: MKI too long (%d bytes)" or libsrtp's error.
  [[nodiscard]] static common::Result<std::unique_ptr<Context>> New(common::ByteView key_and_salt,
                                                                    common::ByteView mki);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Presets the rollover counter of an SSRC whose first packet has not yet
  // passed (RFC 3711 section 3.3.1): that packet's index is roc * 65536 plus
  // its sequence number.
  [[nodiscard]] common::Status SetROC(uint32_t ssrc, uint32_t roc);
  // The rollover counter of an SSRC: its preset until its first packet,
  // then the one libsrtp keeps; 0 for an SSRC never seen.
  [[nodiscard]] uint32_t ROC(uint32_t ssrc) const;

  // Protects the RTP packet held in the first `len` bytes of `buf`, in
  // place; `buf` has at least MaxRTPTrailer bytes more. Returns the
  // protected length.
  [[nodiscard]] common::Result<size_t> ProtectRTP(std::span<uint8_t> buf, size_t len);
  // The same for a compound RTCP packet, with MaxRTCPTrailer bytes of room.
  [[nodiscard]] common::Result<size_t> ProtectRTCP(std::span<uint8_t> buf, size_t len);
  // Unprotects a protected RTP packet in place; returns the plain length.
  // Fails with ErrAuthFailed, ErrReplay or another error of libsrtp.
  [[nodiscard]] common::Result<size_t> UnprotectRTP(std::span<uint8_t> pkt);
  [[nodiscard]] common::Result<size_t> UnprotectRTCP(std::span<uint8_t> pkt);

  // The bytes a protected packet adds: the tag (and SRTCP index) and the MKI.
  [[nodiscard]] size_t RTPOverhead() const { return RTPTagLength + mki_length_; }
  [[nodiscard]] size_t RTCPOverhead() const { return RTPTagLength + 4 + mki_length_; }

 private:
  struct Session;
  Context(std::unique_ptr<Session> s, size_t mki_length);
  // Drops the preset of the SSRC of a packet that passed.
  void Seen(std::span<const uint8_t> pkt, size_t ssrc_offset);

  std::unique_ptr<Session> session_;
  size_t mki_length_ = 0;
  // Rollover counters preset for SSRCs whose first packet has not passed;
  // libsrtp holds them as pending and reports 0 until then.
  std::map<uint32_t, uint32_t> presets_;
};

}  // namespace rivelka::srtp
