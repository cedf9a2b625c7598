// MPEG-4 Visual (ISO/IEC 14496-2) decoder configurations.
//
// A decoder configuration (the "config" of an SDP fmtp line, the decoder
// specific info of an esds box) is the run of headers that precedes the first
// VOP: a visual object sequence header, then visual object, video object and
// video object layer headers, optionally user data. `IsValidConfig` checks
// that shape before a configuration is accepted from outside.
#pragma once

#include <cstdint>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::mpeg4video {

// The byte after a 00 00 01 prefix (ISO/IEC 14496-2 6.3, table 6-3).
enum class StartCode : uint8_t {
  VideoObjectFirst = 0x00,  // video_object_start_code: 00 to 1F
  VideoObjectLast = 0x1F,
  VideoObjectLayerFirst = 0x20,  // video_object_layer_start_code: 20 to 2F
  VideoObjectLayerLast = 0x2F,
  VisualObjectSequence = 0xB0,
  VisualObjectSequenceEnd = 0xB1,
  UserData = 0xB2,
  GroupOfVOP = 0xB3,
  VisualObject = 0xB5,
  VOP = 0xB6,
};

// Succeeds when the configuration begins with a visual object sequence start
// code, holds a video object and a video object layer, and has no start codes
// besides those, user data and visual object ones.
[[nodiscard]] common::Status IsValidConfig(common::ByteView config);

}  // namespace pelkora::mpeg4video
