// VP8 over RTP (RFC 7741).
//
// `Encoder` (encoder.hpp) cuts one frame into packets; `Decoder`
// (decoder.hpp) rebuilds frames from packets. Every payload begins with the
// VP8 payload descriptor (payload_descriptor.hpp). A frame is one byte
// string: the encoder copies it into its packets, and the decoder hands out
// a frame that came in one packet as a slice of that packet's payload and
// one rebuilt from several packets as a new buffer.
//
// The common contract (fields, Init, numbering, timestamps, sentinels) is in
// rtsplib/format/rtppayload/rtppayload.hpp.
#pragma once

#include <cstddef>

#include "common/error.hpp"

namespace rivelka::format::rtpvp8 {

inline constexpr common::ErrorKind ErrMorePacketsNeeded{"need more packets"};
inline constexpr common::ErrorKind ErrNonStartingPacketAndNoPrevious{
    "received a non-starting fragment without any previous starting fragment"};

// The largest frame the decoder rebuilds.
inline constexpr size_t MaxFrameSize = 2 * 1024 * 1024;

}  // namespace rivelka::format::rtpvp8
