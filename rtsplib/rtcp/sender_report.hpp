// RTCP sender report, SR (RFC 3550 section 6.4.1): ties the sender's RTP
// clock to absolute (NTP) time and gives its packet and octet counts.
//
//    0                   1                   2                   3
//   |V=2|P|    RC   |   PT=SR=200   |             length            |
//   |                         SSRC of sender                        |
//   |              NTP timestamp, most significant word             |
//   |             NTP timestamp, least significant word             |
//   |                         RTP timestamp                         |
//   |                     sender's packet count                     |
//   |                      sender's octet count                     |
//   |                 RC reception report blocks ...                |
//   |                  profile-specific extensions                  |
#pragma once

#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/rtcp/reception_report.hpp"

namespace rivelka::rtcp {

struct SenderReport {
  uint32_t SSRC = 0;
  uint64_t NTPTime = 0;  // 64-bit NTP format (RFC 5905)
  uint32_t RTPTime = 0;
  uint32_t PacketCount = 0;
  uint32_t OctetCount = 0;
  std::vector<ReceptionReport> Reports;  // at most 31
  common::Bytes ProfileExtensions;       // a multiple of 4 bytes

  // Reads exactly one whole packet (header included).
  [[nodiscard]] common::Status Unmarshal(common::ByteView raw);
  [[nodiscard]] common::Status MarshalTo(common::Bytes& out) const;
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

}  // namespace rivelka::rtcp
