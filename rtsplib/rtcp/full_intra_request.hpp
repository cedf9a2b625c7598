// RTCP full intra request, FIR (RFC 5104 section 4.3.1): a request for a
// decoder refresh point (a key frame) addressed to one or more media
// senders, each entry with its own command sequence number so that a
// repeated request is recognised. A payload-specific feedback message
// (PT 206, FMT 4).
//
//    0                   1                   2                   3
//   |V=2|P|  FMT=4  |    PT=206     |             length            |
//   |                  SSRC of packet sender                        |
//   |             SSRC of media source (unused, 0)                  |
//   |                              SSRC                             |  one entry
//   | Seq nr.       |    Reserved                                   |  per sender
#pragma once

#include <cstdint>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::rtcp {

struct FullIntraRequestEntry {
  uint32_t SSRC = 0;
  uint8_t SequenceNumber = 0;

  friend bool operator==(const FullIntraRequestEntry&, const FullIntraRequestEntry&) = default;
};

struct FullIntraRequest {
  uint32_t SenderSSRC = 0;
  uint32_t MediaSSRC = 0;
  std::vector<FullIntraRequestEntry> Entries;  // at least one

  // Reads exactly one whole packet (header included). Fails when there is
  // no entry or the length leaves part of one.
  [[nodiscard]] common::Status Unmarshal(common::ByteView raw);
  // Fails without entries.
  [[nodiscard]] common::Status MarshalTo(common::Bytes& out) const;
  [[nodiscard]] common::Result<common::Bytes> Marshal() const;

  friend bool operator==(const FullIntraRequest&, const FullIntraRequest&) = default;
};

}  // namespace rivelka::rtcp
