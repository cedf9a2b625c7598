// The capture devices of this computer that can become inputs: video
// devices (cameras, capture cards, screens), the capture formats a video
// device offers, sound sources, and the ffmpeg input arguments that open a
// device.
//
//   auto lists = co_await platform::ListCaptureDevices(run);     // run: ffmpeg with arguments
//   auto formats = co_await platform::ListCaptureFormats(run, "Screen 1");
//   auto args = platform::CaptureInputArgs("Screen 1", "sink.monitor", 1920, 1080, 30);
//   // {"-f", "x11grab", ..., "-i", ":0+0,0", "-f", "pulse", ..., "-i", "sink.monitor"}
//
// On Windows the devices are DirectShow's, listed by ffmpeg itself
// ("-list_devices true -f dshow -i dummy", "-list_options true -f dshow -i
// video=<name>"), whose text parseDevices and parseFormats read. On Linux
// the video devices are the V4L2 capture nodes (/dev/video*, named by
// their card) and the screens of $DISPLAY ("Screen 1", "Screen 2", ...,
// captured by x11grab); the sound sources are PulseAudio's, by the names
// "ffmpeg -sources pulse" gives them. Names are what the operator picks and
// what the configuration stores: the same name opens the same device as
// long as the device is there.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"

namespace velm::platform {

// The devices of a listing, each list in the system's order; a name listed
// twice is listed twice.
struct CaptureDeviceLists {
  std::vector<std::string> Video;
  std::vector<std::string> Audio;
};

// Runs ffmpeg with the arguments (after the program's name) and gives back
// everything it wrote on its standard output and error, in order, whatever
// its exit status; fails only when ffmpeg cannot be run.
using FFmpegRunner = std::function<common::Task<common::Result<std::string>>(std::vector<std::string> args)>;

// The devices of this computer. Fails with the runner's error.
common::Task<common::Result<CaptureDeviceLists>> ListCaptureDevices(FFmpegRunner run);

// The capture formats ("1920x1080@30") of a video device, larger sizes
// first, then higher rates; none for a device that is not there. Fails
// with the runner's error.
common::Task<common::Result<std::vector<std::string>>> ListCaptureFormats(FFmpegRunner run, std::string video);

// The ffmpeg input arguments that open the video device `video` and the
// sound source `audio` (either may be empty, not both) at the given size
// and rate (0: the device's own; a screen's own rate is 30). Sound is asked
// for at 48 kHz, two channels. Fails with "capture device not found: %s"
// for a video device that is not there, or "choose a device" with neither.
// Blocks briefly (the system's device list): off the pool.
[[nodiscard]] common::Result<std::vector<std::string>> CaptureInputArgs(std::string_view video, std::string_view audio,
                                                                        int width, int height, double fps);

// One capture mode of a video device.
struct CaptureMode {
  int Width = 0;
  int Height = 0;
  double FPS = 0;
};

// The format text of a mode: width, "x", height, "@", the rate with two
// decimals, trailing zeros and then a trailing point removed (30, 29.97,
// 7.5, 59.94).
[[nodiscard]] std::string FormatText(const CaptureMode& m);

// The texts of the modes, each once (the first occurrence), larger pixel
// counts first and, at equal counts, higher rates first.
[[nodiscard]] std::vector<std::string> SortFormats(const std::vector<CaptureMode>& modes);

// The devices of ffmpeg's DirectShow device listing, line by line: a line
// holding "Alternative name" is skipped; otherwise the first `"name"
// (video)`, `(audio)` or `(none)` of the line names a device, and (none)
// is dropped.
[[nodiscard]] CaptureDeviceLists parseDevices(std::string_view text);

// The formats of ffmpeg's DirectShow option listing: every "max s=WxH
// fps=R" of the text, through SortFormats.
[[nodiscard]] std::vector<std::string> parseFormats(std::string_view text);

// The sources of "ffmpeg -sources pulse": the name of every line "* name
// [description]" or "  name [description]" after the heading.
[[nodiscard]] std::vector<std::string> parsePulseSources(std::string_view text);

}  // namespace velm::platform
