/*
 * Builds a throwaway folder tree and checks which ffmpeg the search picks as places are filled.
 * PATH is pointed at a folder of the test, so an ffmpeg installed on the machine cannot affect the
 * result, and it is put back at the end.
 */
#include "internal/ndi/worker/find_ffmpeg.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/test_util.hpp"

namespace velm::ndi::worker {
namespace {

namespace fs = std::filesystem;
using common::testing::ErrorOf;

// Puts a small executable script at p, creating its folders first. It is only looked for, not run.
void Program(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  fs::permissions(p, fs::perms::owner_all);
}

// The places in their order: each case adds one more place, which wins
// over the ones after it.
TEST(FindFFmpeg, Places) {
  // The process id keeps test runs that overlap apart; leftovers under the same name are removed
  // first.
  const fs::path root = fs::temp_directory_path() / ("ndi_find_ffmpeg_" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path app = root / "app", onPath = root / "bin", configured = root / "tools";
  fs::create_directories(app);
  fs::create_directories(onPath);
  const char* oldPath = std::getenv("PATH");
  // Copied because the pointer from getenv may become invalid once setenv changes the variable.
  const std::string savedPath = oldPath != nullptr ? oldPath : "";
  ::setenv("PATH", onPath.c_str(), 1);

  const std::string none =
      "ffmpeg not found: put ffmpeg next to the program, add it to PATH, or set its path in the NDI settings";
  EXPECT_EQ(ErrorOf(FindFFmpegFrom("", app.string())), none);
  Program(onPath / "ffmpeg");
  EXPECT_EQ(*FindFFmpegFrom("", app.string()), (onPath / "ffmpeg").string());
  Program(app / "ffmpeg");
  EXPECT_EQ(*FindFFmpegFrom("", app.string()), (app / "ffmpeg").string());
  // The file has to go first: the next place needs a folder of the same name.
  fs::remove(app / "ffmpeg");
  Program(app / "ffmpeg" / "ffmpeg");
  EXPECT_EQ(*FindFFmpegFrom("", app.string()), (app / "ffmpeg" / "ffmpeg").string());

  // A configured place is the only one looked at.
  EXPECT_EQ(ErrorOf(FindFFmpegFrom(configured.string(), app.string())),
            "ffmpeg not found at '" + configured.string() + "'");
  // The folder now exists but is empty, which must give the same error as a missing one.
  fs::create_directories(configured);
  EXPECT_EQ(ErrorOf(FindFFmpegFrom(configured.string(), app.string())),
            "ffmpeg not found at '" + configured.string() + "'");
  Program(configured / "ffmpeg");
  EXPECT_EQ(*FindFFmpegFrom(configured.string(), app.string()), (configured / "ffmpeg").string());
  Program(configured / "my-ffmpeg");
  // A configured file is taken under its own name, even beside one called "ffmpeg".
  EXPECT_EQ(*FindFFmpegFrom((configured / "my-ffmpeg").string(), app.string()), (configured / "my-ffmpeg").string());

  ::setenv("PATH", savedPath.c_str(), 1);
  fs::remove_all(root);
}

}  // namespace
}  // namespace velm::ndi::worker
