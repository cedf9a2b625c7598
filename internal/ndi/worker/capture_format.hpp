// The capture format of a device input: "1920x1080@30", a size, a frame
// rate, or both, as the operator chooses it and as the capture worker opens
// the device with.
//
//   auto f = worker::ParseCaptureFormat("1920x1080@29.97");
//   if (!f) return f.error();     // "invalid size '8x8': use for instance 1920x1080"
//   f->Width, f->Height, f->FPS;  // zeros for what the text leaves out
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace velm::ndi::worker {

// The bounds of a capture size and frame rate.
inline constexpr int kMinCaptureSide = 16;
inline constexpr int kMaxCaptureWidth = 7680;
inline constexpr int kMaxCaptureHeight = 4320;
inline constexpr double kMinCaptureFPS = 1;
inline constexpr double kMaxCaptureFPS = 240;

struct CaptureFormat {
  int Width = 0;   // 0: the device's own
  int Height = 0;  // 0: the device's own
  double FPS = 0;  // 0: the device's own
};

// Reads a capture format. The empty text is the device's default (zeros).
// The part before "@" must be WxH, width 16 to 7680 and height 16 to 4320
// ("invalid size '%s': use for instance 1920x1080" with that part); the
// part after "@" a decimal number from 1 to 240 ("invalid frame rate
// '%s'"). Either part may be left out ("1280x720", "@50"), as the
// configuration allows.
[[nodiscard]] common::Result<CaptureFormat> ParseCaptureFormat(std::string_view text);

}  // namespace velm::ndi::worker
