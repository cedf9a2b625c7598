// H.265 over RTP (RFC 7798) for a single RTP stream without decoding order
// numbers: single NAL unit packets, aggregation packets (type 48) and
// fragmentation units (type 49). PACI packets (type 50) and a non-zero
// sprop-max-don-diff are refused; DONL and DOND fields never occur.
//
// `Encoder` (encoder.hpp) packs one access unit into packets; `Decoder`
// (decoder.hpp) rebuilds access units from packets. An access unit is the
// list of its NAL units in decode order, each without start code, its 2-byte
// header included, as shared buffers (see rtph264.hpp for the ownership
// rules, which are the same).
//
// The common contract (fields, Init, numbering, timestamps, sentinels) is in
// rtsplib/format/rtppayload/rtppayload.hpp.
#pragma once

#include <cstddef>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::format::rtph265 {

inline constexpr common::ErrorKind ErrMorePacketsNeeded{"need more packets"};
inline constexpr common::ErrorKind ErrNonStartingPacketAndNoPrevious{
    "received a non-starting fragment without any previous starting fragment"};

// Limits of one access unit and of one NAL unit rebuilt from fragments.
inline constexpr size_t MaxNALUsPerAccessUnit = 21;
inline constexpr size_t MaxAccessUnitSize = 8 * 1024 * 1024;
inline constexpr size_t MaxNALUSize = 8 * 1024 * 1024;

using AccessUnit = std::vector<common::SharedBytes>;

}  // namespace rivelka::format::rtph265
