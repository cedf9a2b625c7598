// Key-frame test of VP8 frames.
//
// A VP8 frame begins with the frame tag (RFC 6386 section 9.1), whose lowest
// bit is the frame type: 0 for a key frame, from which decoding can start.
#pragma once

#include "common/bytes.hpp"

namespace pelkora::vp8 {

// Whether the frame is a key frame; an empty frame is not.
[[nodiscard]] inline bool IsRandomAccess(common::ByteView frame) { return !frame.empty() && (frame[0] & 0x01) == 0; }

}  // namespace pelkora::vp8
