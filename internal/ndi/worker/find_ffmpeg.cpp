/*
 * Looks for the ffmpeg program in a fixed order of places and returns the first regular candidate
 * as a path. A configured location ends the search either way, so a wrong setting is reported
 * instead of being hidden by another copy.
 */
#include "internal/ndi/worker/find_ffmpeg.hpp"

#include <filesystem>

#include "common/format.hpp"
#include "platform/process_group.hpp"
#include "platform/supervised_child.hpp"

namespace velm::ndi::worker {

namespace {

namespace fs = std::filesystem;

bool isFile(const fs::path& p) {
  // With the error code, a path that cannot be examined counts as no file instead of throwing.
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

common::Result<std::string> FindFFmpegFrom(std::string_view configured, const std::string& programDir) {
  const std::string name(kFFmpegName);
  if (!configured.empty()) {
    const fs::path given(configured);
    if (isFile(given)) return given.string();
    if (isFile(given / name)) return (given / name).string();
    return common::Fail(common::Sprintf("ffmpeg not found at '%s'", configured));
  }
  if (!programDir.empty()) {
    const fs::path dir(programDir);
    if (isFile(dir / "ffmpeg" / name)) return (dir / "ffmpeg" / name).string();
    if (isFile(dir / name)) return (dir / name).string();
  }
  if (auto found = platform::LookPath(name)) return *found;
  return common::Fail(common::Sprintf(
      "ffmpeg not found: put %s next to the program, add it to PATH, or set its path in the NDI settings", name));
}

common::Result<std::string> FindFFmpeg(std::string_view configured) {
  std::string dir;
  // When the program's own path is unknown, dir stays empty and the search goes straight to PATH.
  if (auto exe = platform::ExecutablePath()) dir = fs::path(*exe).parent_path().string();
  return FindFFmpegFrom(configured, dir);
}

}  // namespace velm::ndi::worker
