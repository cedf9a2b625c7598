// H.264 over RTP (RFC 6184, packetization mode 1): single NAL unit packets,
// STAP-A aggregation packets and FU-A fragmentation units.
//
// `Encoder` (encoder.hpp) packs one access unit into packets; `Decoder`
// (decoder.hpp) rebuilds access units from packets. An access unit is the
// list of its NAL units in decode order, each without start code or length
// prefix, as shared buffers: the encoder sends a NAL unit that fits one
// packet as that packet's payload without copying, and the decoder hands out
// the NAL units of single and STAP-A packets as slices of the packet payload.
//
// The common contract (fields, Init, numbering, timestamps, sentinels) is in
// rtsplib/format/rtppayload/rtppayload.hpp.
#pragma once

#include <cstddef>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::format::rtph264 {

inline constexpr common::ErrorKind ErrMorePacketsNeeded{"need more packets"};
inline constexpr common::ErrorKind ErrNonStartingPacketAndNoPrevious{
    "received a non-starting fragment without any previous starting fragment"};

// Limits of one access unit (as for Annex B and AVCC framing) and of one
// NAL unit rebuilt from FU-A fragments.
inline constexpr size_t MaxNALUsPerAccessUnit = 50;
inline constexpr size_t MaxAccessUnitSize = 8 * 1024 * 1024;
inline constexpr size_t MaxNALUSize = 8 * 1024 * 1024;

using AccessUnit = std::vector<common::SharedBytes>;

// NAL units found in one buffer. Only the first `keep` of them are kept as
// slices; `Count` is the number of all, so that a hostile buffer of many tiny
// units costs no memory beyond what a decoder's count limit allows.
struct SplitResult {
  AccessUnit NALUs;
  size_t Count = 0;
};

// Splits a buffer at Annex B start codes (00 00 01, or 00 00 00 01 when a
// zero precedes it): a buffer without start codes comes back whole, a start
// code at the beginning is skipped, and no empty NAL unit is produced. Used
// on NAL units rebuilt from fragments, which some senders fill with start
// codes (also by rtph265).
[[nodiscard]] SplitResult SplitNALUs(const common::SharedBytes& buf, size_t keep);

}  // namespace rivelka::format::rtph264
