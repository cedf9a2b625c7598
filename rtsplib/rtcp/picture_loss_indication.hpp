// RTCP picture loss indication, PLI (RFC 4585 section 6.3.1): the receiver
// of a video stream lost pictures and asks its sender for a key frame. A
// payload-specific feedback message (PT 206, FMT 1) without feedback control
// information.
//
//    0                   1                   2                   3
//   |V=2|P|  FMT=1  |    PT=206     |          length=2             |
//   |                  SSRC of packet sender                        |
//   |                  SSRC of media source                         |
#pragma once

#include <cstdint>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::rtcp {

struct PictureLossIndication {
  uint32_t SenderSSRC = 0;
  uint32_t MediaSSRC = 0;

  // Reads exactly one whole packet (header included). Bytes after the two
  // SSRCs are ignored (RFC 4585 gives PLI none; later extensions may).
  [[nodiscard]] common::Status Unmarshal(common::ByteView raw);
  [[nodiscard]] common::Status MarshalTo(common::Bytes& out) const;
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  friend bool operator==(const PictureLossIndication&, const PictureLossIndication&) = default;
};

}  // namespace rivelka::rtcp
