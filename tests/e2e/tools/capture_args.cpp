// The ffmpeg input arguments with which a capture device is opened.
//
//   capture_args VIDEO AUDIO FORMAT
//
// Prints them, one a line, or "ERR: <message>" on standard error with exit
// status 1 (an unknown device, a bad format). VIDEO or AUDIO may be empty,
// FORMAT too ("1920x1080@30").
#include <cstdio>
#include <string>

#include "internal/ndi/worker/capture_format.hpp"
#include "platform/capture_devices.hpp"

namespace e2e_tools::capture_args {

int Main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: capture_args VIDEO AUDIO FORMAT\n", stderr);
    return 2;
  }
  auto format = velm::ndi::worker::ParseCaptureFormat(argv[3]);
  if (!format) {
    std::fprintf(stderr, "ERR: %s\n", format.error().String().c_str());
    return 1;
  }
  auto args = velm::platform::CaptureInputArgs(argv[1], argv[2], format->Width, format->Height, format->FPS);
  if (!args) {
    std::fprintf(stderr, "ERR: %s\n", args.error().String().c_str());
    return 1;
  }
  for (const auto& a : *args) std::printf("%s\n", a.c_str());
  return 0;
}

}  // namespace e2e_tools::capture_args
