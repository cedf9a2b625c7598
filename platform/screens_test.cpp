/*
 * Checks screens and window placement against a virtual X server, and the empty answers when no
 * server can be reached. The window test starts a real xmessage, finds it by process id and class,
 * moves it, and kills it to see the calls fail on a window that has gone. Tests whose programs are
 * not installed are skipped.
 */
#include "platform/screens.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "common/test_util.hpp"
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
  // Starts with a size and place unlike the tile's, so that a match later proves the move.
  auto g = ProcessGroup::Start({"xmessage", "-geometry", "200x100+5+7", "placed"}, ThisEnvironment());
  ASSERT_TRUE(g) << g.error().Message();
  const int pid = (*g)->Pid();
  WindowID w = 0;
  // The process runs before its window is mapped, so the search is repeated until it finds one.
  ASSERT_TRUE(common::testing::Eventually([&] { return (w = FindProcessWindow(pid, "XMESS")) != 0; }));
  EXPECT_EQ(FindProcessWindow(pid, "vlc"), 0u);
  EXPECT_EQ(FindProcessWindow(pid + 100000, "xmessage"), 0u);

  const ScreenRect tile{960, 540, 480, 270, false};
  EXPECT_TRUE(PlaceWindow(w, tile));
  const WindowRect now = WindowRectOf(w);
  ASSERT_TRUE(now.ok);
  // Compares Primary as well, which is why tile has it false, as WindowRectOf reports it.
  EXPECT_EQ(now.rect, tile);
  EXPECT_TRUE(PlaceWindow(w, tile));  // already there: nothing to do

  (*g)->Kill();
  // The server removes the window once the killed program's connection closes, which may take a
  // moment.
  EXPECT_TRUE(common::testing::Eventually([&] { return !WindowRectOf(w).ok; }));
  EXPECT_FALSE(PlaceWindow(w, tile));
}

}  // namespace
}  // namespace velm::platform
