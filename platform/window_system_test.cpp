// Xlib's headers define macros (None, Status, Bool): compiled on its own.
#include "platform/window_system.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "common/test_util.hpp"
#include "platform/environment.hpp"
#include "platform/process_group.hpp"
#include "tests/support/virtual_display.hpp"

namespace velm::platform {
namespace {

// A client of the test's own on the virtual display, making the windows
// the cases look for (the newest on top, with no window manager).
class client {
 public:
  client() : dpy_(XOpenDisplay(nullptr)) {}
  ~client() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  client(const client&) = delete;
  client& operator=(const client&) = delete;
  Display* dpy() const { return dpy_; }
  Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }

  struct spec {
    const char* NetName = nullptr;  // _NET_WM_NAME
    const char* Name = nullptr;     // WM_NAME
    const char* Class = nullptr;    // WM_CLASS's class
    bool Map = true;
    bool Dialog = false;
    Window TransientFor = 0;
  };
  Window Make(const spec& s) {
    const Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 10, 10, 100, 80, 0, 0, 0);
    if (s.NetName != nullptr) {
      XChangeProperty(dpy_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(s.NetName),
                      static_cast<int>(std::string(s.NetName).size()));
    }
    if (s.Name != nullptr) XStoreName(dpy_, w, s.Name);
    if (s.Class != nullptr) {
      std::string cls = s.Class;
      std::string name = "test";
      XClassHint hint{name.data(), cls.data()};
      XSetClassHint(dpy_, w, &hint);
    }
    if (s.Dialog) {
      const Atom type = atom("_NET_WM_WINDOW_TYPE_DIALOG");
      XChangeProperty(dpy_, w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&type), 1);
    }
    if (s.TransientFor != 0) XSetTransientForHint(dpy_, w, s.TransientFor);
    if (s.Map) XMapWindow(dpy_, w);
    XSync(dpy_, False);
    return w;
  }
  // What a window manager writes on a window it minimised (ICCCM WM_STATE).
  void Iconic(Window w) {
    const long state[2] = {3, 0};
    const Atom wm_state = atom("WM_STATE");
    XChangeProperty(dpy_, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(state), 2);
    XSync(dpy_, False);
  }
  // The window on top of the root's children.
  Window Top() {
    Window root = 0;
    Window parent = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &kids, &n);
    const Window top = n > 0 ? kids[n - 1] : 0;
    if (kids != nullptr) XFree(kids);
    return top;
  }
  Window Focus() {
    Window w = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &w, &revert);
    return w;
  }
  bool Viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(dpy_, w, &a) != 0 && a.map_state == IsViewable;
  }
  std::vector<long> Icon(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(dpy_, w, atom("_NET_WM_ICON"), 0, 1 << 20, False, XA_CARDINAL, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
      // Xlib hands 32-bit items as longs, sign-extended.
      const auto* p = reinterpret_cast<const long*>(data);
      for (unsigned long i = 0; i < count; ++i) out.push_back(p[i] & 0xffffffffL);
      XFree(data);
    }
    return out;
  }

 private:
  Display* dpy_;
};

class WindowSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LookPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    display_ = std::make_unique<testsupport::VirtualDisplay>(1280, 800);
    ASSERT_TRUE(display_->Ok());
    c_ = std::make_unique<client>();
    ASSERT_NE(c_->dpy(), nullptr);
  }

  WindowSystem& ws = DesktopWindows();
  std::unique_ptr<testsupport::VirtualDisplay> display_;
  std::unique_ptr<client> c_;
};

TEST(WindowSystem, NoDisplay) {
  const testsupport::DisplayScope none(":65000");
  auto& ws = DesktopWindows();
  EXPECT_FALSE(ws.Available());
  EXPECT_EQ(ws.FindByTitle("VELM Live", 50), 0u);
  EXPECT_EQ(ws.ProcessWindow(::getpid()), 0u);
  EXPECT_FALSE(ws.BringToFront(1));
  EXPECT_FALSE(ws.SetIcon(1, {{1, 1, {0xff000000}}}));
}

// Prompt windows and windows not shown are passed over; the look stops
// after `limit` windows of the title.
TEST_F(WindowSystemTest, FindsTheAppWindowByTitle) {
  const Window owner = c_->Make({.NetName = "Other"});
  const Window app = c_->Make({.NetName = "VELM Live"});
  c_->Make({.NetName = "Other", .Name = "VELM Live"});        // _NET_WM_NAME wins over WM_NAME
  c_->Make({.NetName = "VELM Live", .Map = false});           // not shown
  c_->Make({.NetName = "VELM Live", .Dialog = true});         // a dialog
  c_->Make({.NetName = "VELM Live", .TransientFor = owner});  // a window's prompt
  c_->Make({.Name = "VELM Live", .Class = "Xmessage"});       // the program's message box
  EXPECT_EQ(ws.FindByTitle("VELM Live", 50), app);
  EXPECT_EQ(ws.FindByTitle("VELM Live", 5), app);
  EXPECT_EQ(ws.FindByTitle("VELM Live", 4), 0u);
  EXPECT_EQ(ws.FindByTitle("VELM", 50), 0u);

  // A title in WM_NAME alone counts, and the topmost is first.
  const Window plain = c_->Make({.Name = "VELM Live"});
  EXPECT_EQ(ws.FindByTitle("VELM Live", 50), plain);
  XUnmapWindow(c_->dpy(), plain);
  XUnmapWindow(c_->dpy(), app);
  c_->Iconic(app);
  EXPECT_EQ(ws.FindByTitle("VELM Live", 50), app) << "a minimised window is still the app window";
}

TEST_F(WindowSystemTest, FindsAProcessWindow) {
  const Window main = c_->Make({.NetName = "main"});
  c_->Make({.NetName = "prompt", .TransientFor = main});
  c_->Make({.NetName = "hidden", .Map = false});
  EXPECT_EQ(ws.ProcessWindow(::getpid()), main);
  EXPECT_EQ(ws.ProcessWindow(0), 0u);

  // Another program's window, by the process the server knows for it.
  if (!LookPath("xmessage")) GTEST_SKIP() << "xmessage is not installed";
  auto g = ProcessGroup::Start({"xmessage", "-title", "VELM Live", "box"}, testsupport::ThisEnvironment());
  ASSERT_TRUE(g) << g.error().Message();
  WindowID box = 0;
  ASSERT_TRUE(common::testing::Eventually([&] { return (box = ws.ProcessWindow((*g)->Pid())) != 0; }));
  EXPECT_NE(box, main);
  EXPECT_EQ(ws.FindByTitle("VELM Live", 50), 0u) << "the message box is a prompt";
  EXPECT_EQ(ws.ProcessWindow((*g)->Pid() + 100000), 0u);
  (*g)->Kill();
  EXPECT_TRUE(common::testing::Eventually([&] { return ws.ProcessWindow((*g)->Pid()) == 0; }));
  EXPECT_FALSE(ws.BringToFront(box)) << "gone";
}

// Without a window manager: raised, mapped again when it was not, focused.
TEST_F(WindowSystemTest, BringsToFrontWithoutAManager) {
  const Window a = c_->Make({.NetName = "a"});
  const Window b = c_->Make({.NetName = "b"});
  ASSERT_EQ(c_->Top(), b);
  EXPECT_TRUE(ws.BringToFront(a));
  EXPECT_EQ(c_->Top(), a);
  EXPECT_EQ(c_->Focus(), a);

  XUnmapWindow(c_->dpy(), b);
  XSync(c_->dpy(), False);
  EXPECT_TRUE(ws.BringToFront(b));
  EXPECT_TRUE(c_->Viewable(b));
  EXPECT_EQ(c_->Top(), b);
  EXPECT_EQ(c_->Focus(), b);
}

// With a window manager that handles _NET_ACTIVE_WINDOW, the request goes
// to it; once its check window is gone the request is made directly.
TEST_F(WindowSystemTest, AsksTheWindowManager) {
  Display* dpy = c_->dpy();
  const Window root = DefaultRootWindow(dpy);
  const Window a = c_->Make({.NetName = "a"});
  const Window check = c_->Make({.Map = false});
  XChangeProperty(dpy, root, c_->atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&check), 1);
  const Atom active = c_->atom("_NET_ACTIVE_WINDOW");
  XChangeProperty(dpy, root, c_->atom("_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&active), 1);
  XSelectInput(dpy, root, SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(dpy, False);

  EXPECT_TRUE(ws.BringToFront(a));
  XEvent e;
  do {
    XNextEvent(dpy, &e);  // sent before BringToFront returned
  } while (e.type != ClientMessage);
  EXPECT_EQ(e.xclient.message_type, active);
  EXPECT_EQ(e.xclient.window, a);
  EXPECT_EQ(e.xclient.format, 32);
  EXPECT_EQ(e.xclient.data.l[0], 2) << "a request of the user's";
  EXPECT_NE(c_->Focus(), a) << "left to the manager";

  XDestroyWindow(dpy, check);
  XSelectInput(dpy, root, NoEventMask);
  XSync(dpy, False);
  EXPECT_TRUE(ws.BringToFront(a));
  EXPECT_EQ(c_->Focus(), a);
}

TEST_F(WindowSystemTest, SetsTheIcon) {
  const Window w = c_->Make({.NetName = "a"});
  const std::vector<IconImage> images = {
      {2, 1, {0xff112233, 0x80445566}},
      {1, 1, {0x00000000, 0xffffffff}},  // two pixels for one: left out
      {1, 1, {0xffabcdef}},
      {2000, 1, std::vector<uint32_t>(2000, 0xff000000)},  // too wide
  };
  EXPECT_EQ(ws.IconItems(w), 0u);
  EXPECT_TRUE(ws.SetIcon(w, images));
  const std::vector<long> want = {2, 1, 0xff112233, 0x80445566, 1, 1, 0xffabcdef};
  EXPECT_EQ(c_->Icon(w), want);
  EXPECT_EQ(ws.IconItems(w), want.size());

  // A picture of 256 x 256 goes through (a request longer than Xlib's
  // ordinary limit).
  IconImage big{256, 256, std::vector<uint32_t>(256 * 256, 0xff00ff00)};
  EXPECT_TRUE(ws.SetIcon(w, {big}));
  EXPECT_EQ(c_->Icon(w).size(), 2u + 256 * 256);
  EXPECT_EQ(ws.IconItems(w), 2u + 256 * 256);

  EXPECT_FALSE(ws.SetIcon(w, {})) << "nothing to set";
  XDestroyWindow(c_->dpy(), w);
  XSync(c_->dpy(), False);
  EXPECT_FALSE(ws.SetIcon(w, {{1, 1, {0xff000000}}}));
  EXPECT_EQ(ws.IconItems(w), 0u);
}

}  // namespace
}  // namespace velm::platform
