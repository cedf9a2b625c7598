// AV1 over RTP (the AV1 RTP payload format of the Alliance for Open Media).
//
// Every payload begins with the one-byte aggregation header, followed by OBU
// elements, each a LEB128 length and an OBU or a piece of one; the element
// that W counts last has no length and runs to the end of the payload:
//
//        0 1 2 3 4 5 6 7
//       +-+-+-+-+-+-+-+-+
//       |Z|Y| W |N|-|-|-|
//       +-+-+-+-+-+-+-+-+
//   Z: the first element continues an OBU begun in the previous packet
//   Y: the last element goes on in the next packet
//   W: the number of elements when the last has no length; 0 when all have one
//   N: the first packet of a coded video sequence
//
// `Encoder` (encoder.hpp) packs one temporal unit into packets; `Decoder`
// (decoder.hpp) rebuilds temporal units from packets. A temporal unit is the
// list of its OBUs, each beginning with its header byte and without
// obu_size field (pelkora::av1::Bitstream converts from and to the
// low-overhead form), as shared buffers: the decoder hands out the OBUs that
// a packet carries whole as slices of the packet payload.
//
// The common contract (fields, Init, numbering, timestamps, sentinels) is in
// rtsplib/format/rtppayload/rtppayload.hpp.
#pragma once

#include <cstddef>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::format::rtpav1 {

inline constexpr common::ErrorKind ErrMorePacketsNeeded{"need more packets"};
inline constexpr common::ErrorKind ErrNonStartingPacketAndNoPrevious{
    "received a non-starting fragment without any previous starting fragment"};

// Limits of one temporal unit, and of one OBU rebuilt from pieces.
inline constexpr size_t MaxOBUsPerTemporalUnit = 10;
inline constexpr size_t MaxTemporalUnitSize = 3 * 1024 * 1024;
inline constexpr size_t MaxOBUSize = 3 * 1024 * 1024;

using TemporalUnit = std::vector<common::SharedBytes>;

}  // namespace rivelka::format::rtpav1
