#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/blocking.hpp"
#include "common/test_util.hpp"
#include "internal/dashboard/rec_routes_fixture.hpp"
#include "internal/ndi/worker/find_ffmpeg.hpp"
#include "tests/support/file_text.hpp"

namespace velm::dashboard {
namespace {

namespace fs = std::filesystem;
using common::testing::ErrorOf;

// The slate of a path in video form, made again after its picture changed.
class SlateRefreshTest : public testing::RecRoutesTest {
 protected:
  SlateRefreshTest() : RecRoutesTest("dashboard_slate_refresh") {}

  // A path "site/cam1" on the video `old`, with the format file of a 320x240
  // H.264 video; `extra` goes into the global settings.
  void StartOn(const std::string& extra = "") {
    fs::create_directories(dir_ / "slates");
    old_ = (dir_ / "slates" / "site_cam1.64bef4c1-offline-100.mp4").string();
    std::ofstream(old_) << "old";
    std::ofstream(dir_ / "slates" / "site_cam1.64bef4c1-offline.json")
        << R"({"tracks":[{"codec":"H264"}],"width":320,"height":240})";
    Start(extra + "paths:\n  site/cam1:\n    label: Stage\n    alwaysAvailable: yes\n    alwaysAvailableFile: " + old_ +
          "\n  other:\n    alwaysAvailable: yes\n    alwaysAvailableTracks: [{codec: H264}]\n");
  }
  common::Status Refresh(const std::string& name) { return common::RunBlocking(rt_, d_.refreshSlateVideo(name)); }

  std::string old_;
};

// Each refresh puts a new video in force and removes the others; one made
// in the same second as the video in force takes the next second's name.
TEST_F(SlateRefreshTest, MakesANewVideoAndTidiesUp) {
  if (!ndi::worker::FindFFmpeg("")) GTEST_SKIP() << "no ffmpeg";
  StartOn();
  const std::string first = (dir_ / "slates" / "site_cam1.64bef4c1-offline-1772366400.mp4").string();
  const std::string second = (dir_ / "slates" / "site_cam1.64bef4c1-offline-1772366401.mp4").string();
  ASSERT_TRUE(Refresh("site/cam1"));
  EXPECT_EQ(Running("site/cam1").AlwaysAvailableFile, first);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_NE(testsupport::FileText(conf_).find(first), std::string::npos);
  EXPECT_EQ(testsupport::FileText(conf_).find(old_), std::string::npos);

  ASSERT_TRUE(Refresh("site/cam1"));
  EXPECT_EQ(Running("site/cam1").AlwaysAvailableFile, second);
  EXPECT_TRUE(fs::exists(second));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(dir_ / "slates" / "site_cam1.64bef4c1-offline.json"));
  EXPECT_FALSE(fs::exists(dir_ / "slates" / "site_cam1.64bef4c1-offline.png"));
}

// Nothing happens for a path in track form, an unknown path, or a path
// without a format file; a video that cannot be made leaves the path on
// its video.
TEST_F(SlateRefreshTest, NothingToDoOrUnableToMake) {
  StartOn("ndiFFmpegPath: /nonexistent/ffmpeg\n");
  EXPECT_TRUE(Refresh("other"));
  EXPECT_TRUE(Refresh("missing"));
  EXPECT_EQ(ErrorOf(Refresh("site/cam1")), "ffmpeg not found at '/nonexistent/ffmpeg'");
  EXPECT_EQ(Running("site/cam1").AlwaysAvailableFile, old_);
  EXPECT_TRUE(fs::exists(old_));
  fs::remove(dir_ / "slates" / "site_cam1.64bef4c1-offline.json");
  EXPECT_TRUE(Refresh("site/cam1"));
  EXPECT_EQ(Running("site/cam1").AlwaysAvailableFile, old_);
}

}  // namespace
}  // namespace velm::dashboard
