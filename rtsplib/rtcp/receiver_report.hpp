// RTCP receiver report, RR (RFC 3550 section 6.4.2): the reception report
// blocks of a participant that does not send.
//
//    0                   1                   2                   3
//   |V=2|P|    RC   |   PT=RR=201   |             length            |
//   |                     SSRC of packet sender                     |
//   |                 RC reception report blocks ...                |
//   |                  profile-specific extensions                  |
#pragma once

#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/rtcp/reception_report.hpp"

namespace rivelka::rtcp {

struct ReceiverReport {
  uint32_t SSRC = 0;
  std::vector<ReceptionReport> Reports;  // at most 31
  common::Bytes ProfileExtensions;       // a multiple of 4 bytes

  // Reads exactly one whole packet (header included).
  [[nodiscard]] common::Status Unmarshal(common::ByteView raw);
  [[nodiscard]] common::Status MarshalTo(common::Bytes& out) const;
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

}  // namespace rivelka::rtcp
