#include "platform/screens.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "common/blocking.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "platform/capture_devices.hpp"
#include "platform/environment.hpp"
#include "platform/process_group.hpp"
#include "tests/support/virtual_display.hpp"

namespace velm::platform {
namespace {

using testsupport::DisplayScope;
using testsupport::ThisEnvironment;

// A virtual X server with one 1920x1080 screen.
class ScreensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LookPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    display_ = std::make_unique<testsupport::VirtualDisplay>(1920, 1080);
    ASSERT_TRUE(display_->Ok());
  }

  std::unique_ptr<testsupport::VirtualDisplay> display_;
};

TEST(Screens, NoDisplay) {
  const DisplayScope none(":65000");
  EXPECT_TRUE(Screens().empty());
  EXPECT_EQ(FindProcessWindow(::getpid(), "x"), 0u);
  EXPECT_FALSE(PlaceWindow(1, {0, 0, 10, 10, false}));
  EXPECT_FALSE(WindowRectOf(1).ok);
}

TEST_F(ScreensTest, OneVirtualScreen) {
  const std::vector<ScreenRect> want = {{0, 0, 1920, 1080, true}};
  EXPECT_EQ(Screens(), want);
}

// A window found by its process and class is moved to a rectangle; the
// class prefix is compared without regard to case.
TEST_F(ScreensTest, FindsAndPlacesAWindow) {
  if (!LookPath("xmessage")) GTEST_SKIP() << "xmessage is not installed";
  auto g = ProcessGroup::Start({"xmessage", "-geometry", "200x100+5+7", "placed"}, ThisEnvironment());
  ASSERT_TRUE(g) << g.error().Message();
  const int pid = (*g)->Pid();
  WindowID w = 0;
  ASSERT_TRUE(common::testing::Eventually([&] { return (w = FindProcessWindow(pid, "XMESS")) != 0; }));
  EXPECT_EQ(FindProcessWindow(pid, "vlc"), 0u);
  EXPECT_EQ(FindProcessWindow(pid + 100000, "xmessage"), 0u);

  const ScreenRect tile{960, 540, 480, 270, false};
  EXPECT_TRUE(PlaceWindow(w, tile));
  const WindowRect now = WindowRectOf(w);
  ASSERT_TRUE(now.ok);
  EXPECT_EQ(now.rect, tile);
  EXPECT_TRUE(PlaceWindow(w, tile));  // already there: nothing to do

  (*g)->Kill();
  EXPECT_TRUE(common::testing::Eventually([&] { return !WindowRectOf(w).ok; }));
  EXPECT_FALSE(PlaceWindow(w, tile));
}

// The screen of the display is a video device: listed after the cameras,
// captured at its size, opened by x11grab at its place on the display.
TEST_F(ScreensTest, ScreenIsACaptureDevice) {
  common::Runtime rt(1);
  std::vector<std::vector<std::string>> asked;
  FFmpegRunner run = [&asked](std::vector<std::string> args) -> common::Task<common::Result<std::string>> {
    asked.push_back(std::move(args));
    co_return std::string("Auto-detected sources for pulse:\n* velmsink.monitor [Monitor of Null Output] (none)\n");
  };
  auto lists = common::RunBlocking(rt, ListCaptureDevices(run));
  ASSERT_TRUE(lists) << lists.error().Message();
  ASSERT_FALSE(lists->Video.empty());
  EXPECT_EQ(lists->Video.back(), "Screen 1");
  EXPECT_EQ(lists->Audio, std::vector<std::string>{"velmsink.monitor"});
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{{"-hide_banner", "-sources", "pulse"}}));

  auto formats = common::RunBlocking(rt, ListCaptureFormats(run, "Screen 1"));
  ASSERT_TRUE(formats);
  EXPECT_EQ(*formats, (std::vector<std::string>{"1920x1080@60", "1920x1080@30", "1920x1080@25"}));
  auto none = common::RunBlocking(rt, ListCaptureFormats(run, "Screen 2"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto args = CaptureInputArgs("Screen 1", "velmsink.monitor", 1280, 720, 29.97);
  ASSERT_TRUE(args) << args.error().Message();
  const std::string display = std::getenv("DISPLAY");
  EXPECT_EQ(*args, (std::vector<std::string>{"-thread_queue_size",
                                             "512",
                                             "-f",
                                             "x11grab",
                                             "-framerate",
                                             "29.97",
                                             "-video_size",
                                             "1280x720",
                                             "-i",
                                             display + "+0,0",
                                             "-thread_queue_size",
                                             "512",
                                             "-f",
                                             "pulse",
                                             "-sample_rate",
                                             "48000",
                                             "-channels",
                                             "2",
                                             "-i",
                                             "velmsink.monitor"}));
  auto own = CaptureInputArgs("Screen 1", "", 0, 0, 0);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (std::vector<std::string>{"-thread_queue_size", "512", "-f", "x11grab", "-framerate", "30",
                                            "-video_size", "1920x1080", "-i", display + "+0,0"}));
}

}  // namespace
}  // namespace velm::platform
