// MPEG-1 and MPEG-2 audio (layers II and III) over RTP (RFC 2250 section
// 3.5), under the static payload type 14 and the 90 kHz clock: a 4-byte
// header, then whole frames or one fragment of a frame.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |             MBZ               |          Frag_offset          |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// Frag_offset is the byte offset of the packet's data within its frame: 0
// for a packet that begins with a frame. Frame lengths and sample counts
// come from each frame's header (ISO/IEC 11172-3 2.4.2.3).
//
// `Encoder` (encoder.hpp) packs the frames of one access unit; `Decoder`
// (decoder.hpp) gives them back. The common contract is in
// rtsplib/format/rtppayload/rtppayload.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.hpp"

namespace rivelka::format::rtpmpeg1audio {

// The size of the payload header, in bytes.
inline constexpr size_t HeaderSize = 4;

inline constexpr common::ErrorKind ErrMorePacketsNeeded{"need more packets"};
inline constexpr common::ErrorKind ErrNonStartingPacketAndNoPrevious{
    "received a non-starting fragment without any previous starting fragment"};

inline constexpr uint8_t PayloadType = 14;
inline constexpr int ClockRate = 90000;

}  // namespace rivelka::format::rtpmpeg1audio
