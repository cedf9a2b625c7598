// RTCP receiver estimated maximum bitrate, REMB
// (draft-alvestrand-rmcat-remb-03): the total bitrate a receiver estimates
// it can take from the streams listed. An application-layer feedback message
// (PT 206, FMT 15) whose feedback control information begins with "REMB".
// Read so that peers that send it are understood; this side estimates
// nothing and sends none.
//
//    0                   1                   2                   3
//   |V=2|P| FMT=15  |   PT=206      |             length            |
//   |                  SSRC of packet sender                        |
//   |                  SSRC of media source (unused, 0)             |
//   |  Unique identifier 'R' 'E' 'M' 'B'                            |
//   |  Num SSRC     | BR Exp    |  BR Mantissa                      |
//   |   SSRC feedback                                               |  Num SSRC
//   |  ...                                                          |  times
#pragma once

#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::rtcp {

struct ReceiverEstimatedMaxBitrate {
  uint32_t SenderSSRC = 0;
  uint32_t MediaSSRC = 0;
  uint64_t Bitrate = 0;         // bits per second: mantissa * 2^exponent
  std::vector<uint32_t> SSRCs;  // at most 255

  // Whether an application-layer feedback packet (PT 206, FMT 15, whole)
  // carries a REMB rather than another application's message.
  [[nodiscard]] static bool Is(common::ByteView raw);

  // Reads exactly one whole packet (header included). Fails when the length
  // differs from what the SSRC count gives or the bitrate exceeds 64 bits.
  [[nodiscard]] common::Status Unmarshal(common::ByteView raw);
  // Writes the bitrate with the smallest exponent that holds it (which may
  // round it down). Fails with more than 255 SSRCs.
  [[nodiscard]] common::Status MarshalTo(common::Bytes& out) const;
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  friend bool operator==(const ReceiverEstimatedMaxBitrate&, const ReceiverEstimatedMaxBitrate&) = default;
};

}  // namespace rivelka::rtcp
