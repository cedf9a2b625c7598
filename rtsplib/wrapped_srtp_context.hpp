// The SRTP context of the RTSP library and the conversions that carry its
// keys between peers.
//
// On RTSPS every RTP and RTCP packet is protected with SRTP and SRTCP (RFC
// 3711) under AES_CM_128_HMAC_SHA1_80, whatever the transport. A
// `WrappedSRTPContext` holds one master key and salt (and an optional MKI)
// and serves one direction: an output context protects what a stream or a
// session sends, an input context unprotects what it receives. Keys travel
// in MIKEY messages (RFC 3830, in the SDP "key-mgmt" attribute of RFC 4567
// and the RTSP "KeyMgmt" header), or, towards us only, in the SDP "crypto"
// attribute of RFC 4568:
//
//   auto out = std::make_unique<WrappedSRTPContext>();
//   out->Key = RandomKey();          // 30 bytes
//   out->SSRCs = {ssrc};
//   if (auto ok = out->Initialize(); !ok) ...
//   auto msg = ContextToMikey(*out);  // for the DESCRIBE answer
//   ...
//   auto in = MikeyToContext(peer_message);  // the peer's keys
//
// The key travels unencrypted inside the MIKEY message; only TLS-protected
// connections carry it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "rtsplib/mikey/message.hpp"
#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/sdes/sdes.hpp"

namespace rivelka {

namespace srtp {
class Context;
}

// Master key (16 bytes) followed by master salt (14 bytes).
inline constexpr size_t SRTPKeyLength = 30;
// Bytes that protection adds to an RTP packet without MKI: the tag.
inline constexpr size_t SRTPOverhead = 10;
// Bytes that protection adds to an RTCP packet without MKI: the SRTCP index
// and the tag.
inline constexpr size_t SRTCPOverhead = 14;
// Length of the MKI that a client makes when it manages keys itself.
inline constexpr size_t MKILength = 4;

class WrappedSRTPContext {
 public:
  // Filled by the creator before Initialize.
  common::Bytes Key;  // SRTPKeyLength bytes
  common::Bytes MKI;  // empty: none
  // Output contexts: the SSRCs announced in MIKEY. Input contexts: the SSRCs
  // whose rollover counters are preset.
  std::vector<uint32_t> SSRCs;
  // Start rollover counters, index-aligned with SSRCs; may be shorter.
  std::vector<uint32_t> StartROCs;

  WrappedSRTPContext();
  ~WrappedSRTPContext();
  WrappedSRTPContext(const WrappedSRTPContext&) = delete;
  WrappedSRTPContext& operator=(const WrappedSRTPContext&) = delete;

  // Creates the SRTP state from Key and MKI and presets the rollover counter
  // of SSRCs[i] to StartROCs[i] for each i that has one. Fails with the
  // error of the SRTP module. Called once.
  [[nodiscard]] common::Status Initialize();

  // Protects a marshalled RTP packet in place: `pkt` then holds the SRTP
  // packet. Safe to call from several tasks at once.
  [[nodiscard]] common::Status EncryptRTP(common::Bytes& pkt);
  // The same for one or more RTCP packets.
  [[nodiscard]] common::Status EncryptRTCP(common::Bytes& pkt);
  // Unprotects an SRTP packet in place; returns the length of the plain
  // packet at the start of `pkt`. Fails with the errors of the SRTP module
  // (srtp::ErrAuthFailed and srtp::ErrReplay among them).
  [[nodiscard]] common::Result<size_t> DecryptRTP(std::span<uint8_t> pkt);
  [[nodiscard]] common::Result<size_t> DecryptRTCP(std::span<uint8_t> pkt);

  // The current rollover counter of an SSRC; 0 when none of its packets
  // passed and none was preset.
  [[nodiscard]] uint32_t ROC(uint32_t ssrc) const;

 private:
  // Serialises protection (one output context serves a stream's writer and
  // the tasks that send RTCP) and the reads of rollover counters.
  mutable std::shared_mutex mutex_;
  std::unique_ptr<srtp::Context> w_;
};

// An initialised input context from a peer's MIKEY message. The message's
// time must lie within one hour of `now`; its policy must be the one above
// (checked parameters: encryption algorithm, session encryption key length,
// authentication algorithm, SRTP and SRTCP encryption and SRTP
// authentication switched on); its KEMAC must hold exactly one key of
// SRTPKeyLength bytes, whose SPI becomes the MKI. The SSRCs and rollover
// counters of its CS ID map become SSRCs and StartROCs. Fails with "time
// payload not present", "NTP difference is too high", "SP payload not
// present", "missing or unsupported policy: <parameter>", "KEMAC payload not
// present", "multiple keys are present", "unexpected key size: %d" or the
// error of Initialize.
[[nodiscard]] common::Result<std::unique_ptr<WrappedSRTPContext>> MikeyToContext(
    const mikey::Message& msg, ntp::Time now = common::SystemClock().WallNow());

// The MIKEY message that announces a context's key, MKI, SSRCs and their
// current rollover counters, stamped with `now` and fresh random values.
[[nodiscard]] common::Result<mikey::Message> ContextToMikey(const WrappedSRTPContext& ctx,
                                                            ntp::Time now = common::SystemClock().WallNow());

// An initialised input context from an SDP "crypto" attribute. Fails with
// "unsupported SDES crypto suite: %v" for any suite but
// "AES_CM_128_HMAC_SHA1_80", "unexpected SDES key size: %d", or the error of
// Initialize.
[[nodiscard]] common::Result<std::unique_ptr<WrappedSRTPContext>> SDESToContext(const sdes::SDES& s);

}  // namespace rivelka
