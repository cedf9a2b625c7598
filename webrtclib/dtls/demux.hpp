// What a datagram of a WebRTC transport carries, from its first bytes (RFC
// 7983 section 7): STUN, DTLS, SRTP or SRTCP, among others that share the
// 5-tuple once ICE has selected a pair.
//
//   switch (dtls::Classify(datagram)) {
//     case dtls::PacketKind::DTLS: engine.Receive(datagram, now); break;
//     case dtls::PacketKind::RTP: ...  // SRTP
//     case dtls::PacketKind::RTCP: ... // SRTCP
//     default: break;                  // dropped
//   }
#pragma once

#include <cstdint>

#include "common/bytes.hpp"

namespace webrtclib::dtls {

enum class PacketKind : uint8_t {
  Unknown,      // dropped
  STUN,         // first byte 0-3
  ZRTP,         // 16-19
  DTLS,         // 20-63
  TURNChannel,  // 64-79
  RTP,          // 128-191 (SRTP)
  RTCP,         // 128-191 with a second byte of 192-223 (SRTCP, RFC 5761 section 4)
};

// The kind of a datagram; Unknown for an empty one, a first byte outside
// the ranges above, or a lone byte of the RTP range.
[[nodiscard]] constexpr PacketKind Classify(common::ByteView datagram) {
  if (datagram.empty()) return PacketKind::Unknown;
  const uint8_t b = datagram[0];
  if (b <= 3) return PacketKind::STUN;
  if (b >= 16 && b <= 19) return PacketKind::ZRTP;
  if (b >= 20 && b <= 63) return PacketKind::DTLS;
  if (b >= 64 && b <= 79) return PacketKind::TURNChannel;
  if (b >= 128 && b <= 191 && datagram.size() >= 2) {
    // RTCP's packet types 192-223 (SR, RR, SDES, BYE, APP, feedback) are
    // payload types 64-95 with the marker bit: no RTP stream uses them.
    return datagram[1] >= 192 && datagram[1] <= 223 ? PacketKind::RTCP : PacketKind::RTP;
  }
  return PacketKind::Unknown;
}

}  // namespace webrtclib::dtls
