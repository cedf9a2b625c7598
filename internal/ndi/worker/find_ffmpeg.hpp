// Where the ffmpeg program is: the media tool children of the NDI worker and
// of the dashboard (level meters, captions) all run the one this finds.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velm::ndi::worker {

// The file name of the program on this system ("ffmpeg.exe" on Windows).
inline constexpr std::string_view kFFmpegName = "ffmpeg";

// The ffmpeg to run, read from the disk on every call. With a configured
// location (the "ndiFFmpegPath" setting): that file when it exists and is
// not a folder, else kFFmpegName inside that folder, else the error
// "ffmpeg not found at '%s'". Without one: kFFmpegName in the folder
// "ffmpeg" beside the program, then beside the program, then on the search
// path, else the error "ffmpeg not found: put ffmpeg next to the program,
// add it to PATH, or set its path in the NDI settings".
[[nodiscard]] common::Result<std::string> FindFFmpeg(std::string_view configured);

// The same with the program's folder given (tests).
[[nodiscard]] common::Result<std::string> FindFFmpegFrom(std::string_view configured, const std::string& programDir);

}  // namespace velm::ndi::worker
