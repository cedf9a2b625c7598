// One opaque frame per RTP timestamp, cut into as many consecutive packets
// as it needs, the marker bit on the last: the payload formats of MPEG-4
// Visual (RFC 6416 section 5) and of MPEG-4 audio in LATM (RFC 6416 section
// 6, "MP4A-LATM"), neither of which has a payload header.
//
// `Encoder` (encoder.hpp) cuts a frame into packets; `Decoder` (decoder.hpp)
// joins them again. The common contract is in
// rtsplib/format/rtppayload/rtppayload.hpp.
#pragma once

#include <cstddef>

#include "common/error.hpp"

namespace rivelka::format::rtpfragmented {

inline constexpr common::ErrorKind ErrMorePacketsNeeded{"need more packets"};

// The largest frame the decoder joins.
inline constexpr size_t MaxFrameSize = 1024 * 1024;

}  // namespace rivelka::format::rtpfragmented
