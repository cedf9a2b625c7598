// MPEG-1 and MPEG-2 audio frame header (ISO/IEC 11172-3 2.4.2.3 and
// ISO/IEC 13818-3 2.4.2.3), read so that containers and payload formats find
// frame boundaries and durations without decoding audio.
//
//   FrameHeader h;
//   if (auto ok = h.Unmarshal(frame); !ok) { ... }
//   next = frame.subspan(h.FrameLen());
//
// Layers II and III of MPEG-1 and of the MPEG-2 low sampling frequencies are
// accepted. Layer I, MPEG-2.5 (sync 0xFFE), free-format bit rates and the
// reserved codes are refused.
#pragma once

#include <cstdint>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::mpeg1audio {

// The 2-bit mode field of the header.
enum class ChannelMode : int {
  Stereo = 0,
  JointStereo = 1,
  DualChannel = 2,
  SingleChannel = 3,
};

struct FrameHeader {
  bool MPEG2 = false;  // the ID bit is 0: an MPEG-2 low-sampling-frequency stream
  uint8_t Layer = 0;   // 2 or 3
  int Bitrate = 0;     // bit/s
  int SampleRate = 0;  // Hz
  bool Padding = false;
  ::pelkora::mpeg1audio::ChannelMode ChannelMode{};

  // Reads the 4-byte header from the sync word on; the buffer must hold at
  // least 5 bytes. Errors: "not enough bytes", "sync word not found: %x",
  // "unsupported MPEG layer: %v", "invalid bitrate", "invalid sample rate".
  [[nodiscard]] common::Status Unmarshal(common::ByteView frame);

  // Frame length in bytes, the padding slot included; 0 for a record that no
  // successful Unmarshal filled.
  [[nodiscard]] int FrameLen() const;

  // Samples per channel in the frame: 1152, or 576 for MPEG-2 layer III.
  [[nodiscard]] int SampleCount() const;
};

}  // namespace pelkora::mpeg1audio
