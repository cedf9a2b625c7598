#include "platform/close_intercept.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "platform/process_group.hpp"
#include "platform/window_system.hpp"
#include "tests/support/shell.hpp"
#include "tests/support/virtual_display.hpp"

namespace velm::platform {
namespace {

using common::testing::Collected;
using common::testing::Eventually;

// A window of the test's own at (100, 100), 400 x 300, that notes the
// button and key presses it gets: "press x y", "release x y", "key <name>".
class noting {
 public:
  noting() : dpy_(XOpenDisplay(nullptr)) {
    if (dpy_ == nullptr) return;
    XSetWindowAttributes a{};
    a.override_redirect = False;
    w_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 100, 100, 400, 300, 0, CopyFromParent, InputOutput,
                       CopyFromParent, 0, &a);
    XSelectInput(dpy_, w_, ButtonPressMask | ButtonReleaseMask | KeyPressMask | ExposureMask);
    XMapRaised(dpy_, w_);
    XSync(dpy_, False);
  }
  ~noting() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  noting(const noting&) = delete;
  noting& operator=(const noting&) = delete;

  Window window() const { return w_; }
  void focus() {
    XSetInputFocus(dpy_, w_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  // Reads what arrived; all seen so far.
  std::vector<std::string> seen() {
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == ButtonPress || e.type == ButtonRelease) {
        got_.push_back(std::string(e.type == ButtonPress ? "press " : "release ") + std::to_string(e.xbutton.x_root) +
                       " " + std::to_string(e.xbutton.y_root));
      } else if (e.type == KeyPress) {
        const KeySym sym = XLookupKeysym(&e.xkey, 0);
        const char* name = XKeysymToString(sym);
        got_.push_back(std::string("key ") + (name != nullptr ? name : "?"));
      }
    }
    return got_;
  }

 private:
  Display* dpy_;
  Window w_ = 0;
  std::vector<std::string> got_;
};

class CloseInterceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LookPath("Xvfb") || !LookPath("xdotool")) GTEST_SKIP() << "Xvfb or xdotool is not installed";
    display_ = std::make_unique<testsupport::VirtualDisplay>(1280, 800);
    ASSERT_TRUE(display_->Ok());
    win_ = std::make_unique<noting>();
    ASSERT_NE(win_->window(), 0U);
    // The "close box": the top right 46 x 32 of the frame.
    intercept_ = InterceptClose({[this](bool press, int x, int y, const WindowFrame& f) {
                                   const bool on = x >= f.Right - 46 && x < f.Right && y >= f.Top && y < f.Top + 32;
                                   calls_.Add(std::string(press ? "press" : "release") + (on ? " on" : " off") +
                                              " dpi " + std::to_string(f.Dpi));
                                   return press ? on : true;
                                 },
                                 [this] {
                                   calls_.Add("alt+F4");
                                   return true;
                                 }});
    intercept_->Watch(win_->window());
  }
  void TearDown() override { intercept_.reset(); }

  static void xdotool(const std::string& args) { (void)testsupport::CommandOutput("xdotool " + args); }

  // Waits until the window has seen `n` events.
  std::vector<std::string> seen(size_t n) {
    std::vector<std::string> got;
    EXPECT_TRUE(Eventually([&] { return (got = win_->seen()).size() >= n; })) << got.size();
    return got;
  }

  std::unique_ptr<testsupport::VirtualDisplay> display_;
  std::unique_ptr<noting> win_;
  std::unique_ptr<CloseIntercept> intercept_;
  Collected<std::string> calls_;
};

TEST_F(CloseInterceptTest, ClicksOnTheBoxAreTheProgramsOthersTheWindows) {
  // The grab is in place once a click reaches the handler: the first one
  // (elsewhere) is passed on.
  ASSERT_TRUE(Eventually([&] {
    xdotool("mousemove 200 200 click 1");
    return !calls_.WaitFor(0).empty();
  }));
  // Pressed on the box and released elsewhere: both swallowed.
  xdotool("mousemove 480 110 mousedown 1 mousemove 300 300 mouseup 1");
  // Pressed elsewhere and released on the box: the window gets both, the
  // release without the handler.
  xdotool("mousemove 300 300 mousedown 1 mousemove 480 110 mouseup 1");
  std::vector<std::string> got;
  ASSERT_TRUE(Eventually([&] {
    got = win_->seen();
    return !got.empty() && got.back() == "release 480 110";
  }));
  ASSERT_GE(got.size(), 2U);
  EXPECT_EQ(got[got.size() - 2], "press 300 300");
  EXPECT_EQ(std::count(got.begin(), got.end(), "press 480 110"), 0);
  EXPECT_EQ(std::count(got.begin(), got.end(), "release 300 300"), 0);
  const auto calls = calls_.WaitFor(0);
  const std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"press on dpi 96", "release off dpi 96", "press off dpi 96"}));
}

TEST_F(CloseInterceptTest, AltF4OnTheFocusedWindowOnly) {
  win_->focus();
  ASSERT_TRUE(Eventually([&] {
    xdotool("key alt+F4");
    return !calls_.WaitFor(0).empty();
  }));
  // Swallowed: the window sees only the key after it.
  xdotool("key a");
  auto got = seen(1);
  EXPECT_EQ(got.back(), "key a");
  for (const auto& g : got) EXPECT_NE(g, "key F4");

  // Another window has the focus: untouched.
  noting other;
  other.focus();
  const size_t calls = calls_.WaitFor(0).size();
  xdotool("key alt+F4 key b");
  std::vector<std::string> theirs;
  ASSERT_TRUE(Eventually([&] {
    theirs = other.seen();
    return !theirs.empty() && theirs.back() == "key b";
  }));
  EXPECT_EQ(calls_.WaitFor(0).size(), calls);
  EXPECT_NE(std::find(theirs.begin(), theirs.end(), "key F4"), theirs.end());
}

TEST_F(CloseInterceptTest, ClosingAsksTheWindowAndAGoneWindowIsNoneAnyMore) {
  auto& ws = DesktopWindows();
  EXPECT_TRUE(Eventually([&] { return intercept_->Watching(win_->window()); }));
  EXPECT_TRUE(ws.Exists(win_->window()));
  EXPECT_TRUE(ws.Close(win_->window()));
  const Window w = win_->window();
  win_.reset();
  EXPECT_TRUE(Eventually([&] { return !intercept_->Watching(w); }));
  EXPECT_FALSE(ws.Exists(w));
  EXPECT_FALSE(ws.Close(w));
}

// Another client holds the button's grab on the window (a window manager's
// for its focus, say): the interception is not in place, and takes the
// window once the other has let go.
TEST_F(CloseInterceptTest, AGrabHeldByAnotherClientIsTriedAgain) {
  ASSERT_TRUE(Eventually([&] { return intercept_->Watching(win_->window()); }));
  noting second;
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabButton(other, Button1, AnyModifier, second.window(), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, 0, 0);
  XSync(other, False);
  intercept_->Watch(second.window());
  // The first window is let go once the second has been tried.
  ASSERT_TRUE(Eventually([&] { return !intercept_->Watching(win_->window()); }));
  EXPECT_FALSE(intercept_->Watching(second.window()));
  XUngrabButton(other, Button1, AnyModifier, second.window());
  XSync(other, False);
  EXPECT_TRUE(Eventually([&] { return intercept_->Watching(second.window()); }));
  XCloseDisplay(other);
  xdotool("mousemove 480 110 click 1");
  EXPECT_EQ(calls_.WaitFor(2), (std::vector<std::string>{"press on dpi 96", "release on dpi 96"}));
}

}  // namespace
}  // namespace velm::platform
