// AC-3 over RTP (RFC 4184): a 2-byte payload header, then either whole
// syncframes or one fragment of a syncframe.
//
//    0                   1
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |    MBZ    | FT|       NF      |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//
// FT (frame type): 0 one or more complete frames; 1 the first fragment of a
// frame, holding at least 5/8 of it; 2 the first fragment, holding less; 3 a
// later fragment. NF counts the frames (FT 0) or the fragments of the frame;
// it is written but not relied on when reading: frame lengths come from each
// frame's sync information (ATSC A/52 5.3.1).
//
// `Encoder` (encoder.hpp) packs the frames of one access unit; `Decoder`
// (decoder.hpp) gives them back. The common contract is in
// rtsplib/format/rtppayload/rtppayload.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/error.hpp"

namespace rivelka::format::rtpac3 {

// The size of the payload header, in bytes.
inline constexpr size_t HeaderSize = 2;

inline constexpr common::ErrorKind ErrMorePacketsNeeded{"need more packets"};
inline constexpr common::ErrorKind ErrNonStartingPacketAndNoPrevious{
    "received a non-starting fragment without any previous starting fragment"};

// Samples per channel in an AC-3 frame: the encoder's timestamp step.
inline constexpr uint32_t SamplesPerFrame = 1536;

// Frame types of the payload header.
inline constexpr uint8_t FrameTypeComplete = 0;
inline constexpr uint8_t FrameTypeFirstLarge = 1;  // at least 5/8 of the frame
inline constexpr uint8_t FrameTypeFirstSmall = 2;  // less than 5/8
inline constexpr uint8_t FrameTypeLater = 3;

}  // namespace rivelka::format::rtpac3
