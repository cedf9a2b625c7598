// The reception report block carried by sender and receiver reports
// (RFC 3550 section 6.4.1): what one receiver saw of one source.
//
//    0                   1                   2                   3
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |                 SSRC_1 (SSRC of first source)                 |
//   | fraction lost |       cumulative number of packets lost       |
//   |           extended highest sequence number received           |
//   |                      interarrival jitter                      |
//   |                         last SR (LSR)                         |
//   |                   delay since last SR (DLSR)                  |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::rtcp {

inline constexpr size_t ReceptionReportSize = 24;

struct ReceptionReport {
  uint32_t SSRC = 0;
  uint8_t FractionLost = 0;         // fixed point, lost / expected × 256
  uint32_t TotalLost = 0;           // 24 bits on the wire
  uint32_t LastSequenceNumber = 0;  // extended highest sequence number
  uint32_t Jitter = 0;              // in RTP clock units
  uint32_t LastSenderReport = 0;    // middle 32 bits of the last SR's NTP time
  uint32_t Delay = 0;               // since the last SR, in units of 1/65536 s

  // Reads one block from the first 24 bytes of `buf`.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);
  // Appends the block; fails when TotalLost exceeds 24 bits.
  [[nodiscard]] common::Status MarshalTo(common::Bytes& out) const;

  friend bool operator==(const ReceptionReport&, const ReceptionReport&) = default;
};

// The tail of a sender or receiver report: its blocks, then the profile
// extensions. A block that fails removes what the report appended to `out`
// since `start`.
[[nodiscard]] common::Status AppendReportBlocks(common::Bytes& out, size_t start,
                                                std::span<const ReceptionReport> reports,
                                                common::ByteView profile_extensions);

}  // namespace rivelka::rtcp
