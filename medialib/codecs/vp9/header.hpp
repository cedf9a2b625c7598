// The start of a VP9 uncompressed frame header (VP9 Bitstream Specification
// v0.6, section 6.2).
//
// Enough of the header is read to tell key frames apart and, for key frames,
// to learn the profile, the colour configuration and the frame size, which
// fill a VP9 sample entry (vpcC and picture size). Nothing after the frame
// size is read.
//
//   vp9::Header h;
//   if (auto ok = h.Unmarshal(frame); !ok) { ... ok.error() ... }
//   if (!h.NonKeyFrame) { width = h.Width(); ... h.ChromaSubsampling() ... }
//
// A frame whose header fails to read is not a random-access point.
#pragma once

#include <cstdint>
#include <optional>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::vp9 {

// color_config() of a key frame.
struct Header_ColorConfig {
  bool TenOrTwelveBit = false;
  uint8_t BitDepth = 0;    // 8, 10 or 12
  uint8_t ColorSpace = 0;  // 3 bits; 7 is RGB
  bool ColorRange = false;
  bool SubsamplingX = false;
  bool SubsamplingY = false;
};

// frame_size() of a key frame.
struct Header_FrameSize {
  uint16_t FrameWidthMinus1 = 0;
  uint16_t FrameHeightMinus1 = 0;
};

struct Header {
  uint8_t Profile = 0;  // 0 to 3
  bool ShowExistingFrame = false;
  uint8_t FrameToShowMapIdx = 0;
  bool NonKeyFrame = false;  // frame_type
  bool ShowFrame = false;
  bool ErrorResilientMode = false;
  // Both present for key frames only; a show-existing-frame header carries
  // none of the fields after FrameToShowMapIdx.
  std::optional<Header_ColorConfig> ColorConfig;
  std::optional<Header_FrameSize> FrameSize;

  // Fills the header from the start of a frame. On failure the record holds
  // what was read before the error; callers discard it.
  [[nodiscard]] common::Status Unmarshal(common::ByteView buf);

  // The frame size in pixels, or 0 without a frame size.
  [[nodiscard]] int Width() const;
  [[nodiscard]] int Height() const;

  // The chroma_subsampling code of a vpcC box: 3 for 4:4:4 (neither flag),
  // 2 for 4:2:2 (SubsamplingX only), otherwise 1 (4:2:0 co-sited), which is
  // also the answer without a colour configuration.
  [[nodiscard]] uint8_t ChromaSubsampling() const;
};

// Whether decoding can start at this frame: its header reads and it is a key
// frame (a show-existing-frame header counts as one).
[[nodiscard]] bool IsRandomAccess(common::ByteView frame);

}  // namespace pelkora::vp9
