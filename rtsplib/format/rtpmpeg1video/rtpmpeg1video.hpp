// MPEG-1 and MPEG-2 video over RTP (RFC 2250 section 3) on the static
// payload type 32.
//
// A frame is the elementary-stream bytes of one picture with the headers
// that precede it (sequence header, group of pictures header, picture
// header, then its slices), starting with a start code. `Encoder`
// (encoder.hpp) cuts it at its start codes into pieces that share packets
// or are fragmented, each packet led by the 4-byte MPEG video-specific
// header; `Decoder` (decoder.hpp) joins the pieces back into the frame.
// MPEG-2 header extensions (T bit) and the AN and N bits are refused.
//
// The common contract (fields, Init, numbering, timestamps, sentinels) is in
// rtsplib/format/rtppayload/rtppayload.hpp; here the encoder has no
// `PayloadType` field and the marker bit ends the frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::format::rtpmpeg1video {

// The size of the payload header, in bytes.
inline constexpr size_t HeaderSize = 4;

inline constexpr common::ErrorKind ErrMorePacketsNeeded{"need more packets"};
inline constexpr common::ErrorKind ErrNonStartingPacketAndNoPrevious{
    "received a non-starting fragment without any previous starting fragment"};

// RFC 3551 section 6: MPV.
inline constexpr uint8_t PayloadType = 32;

// Largest frame a decoder gathers.
inline constexpr size_t MaxFrameSize = 1024 * 1024;

// Checks that every start-code prefix (00 00 01) after the first 4 bytes of
// the frame is followed by at least one byte, that is that no start code
// begins within the last 3 bytes; a frame shorter than 4 bytes fails too.
// Both fail with "frame is too short".
[[nodiscard]] common::Status ValidateFrame(common::ByteView frame);

}  // namespace rivelka::format::rtpmpeg1video
