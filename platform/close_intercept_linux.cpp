// Close interception on X11: passive synchronous grabs on the watched
// window, served by a thread with a connection of its own. Xlib's headers
// define macros (None, Status, Bool): this file is compiled on its own.
#include "platform/close_intercept.hpp"

#include "platform/x11_linux.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace velm::platform {

namespace {

// How long a window whose grabs failed waits before they are tried again.
constexpr int kGrabAgainMs = 100;

// The lock keys a grab must allow for: Caps Lock, and Num Lock and Scroll
// Lock where they usually sit (Mod2, Mod5).
constexpr unsigned kLockMasks[] = {LockMask, Mod2Mask, Mod5Mask};

// Every combination of `base` with the lock keys.
template <typename F>
void eachLockCombination(unsigned base, F&& f) {
  for (unsigned bits = 0; bits < 8; bits++) {
    unsigned mods = base;
    for (unsigned i = 0; i < 3; i++) {
      if ((bits & (1U << i)) != 0) mods |= kLockMasks[i];
    }
    f(mods);
  }
}

// Xft.dpi of the server's resources (the root's RESOURCE_MANAGER, read
// afresh), kDefaultDpi when it is not set.
int serverDpi(Display* dpy) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  int dpi = kDefaultDpi;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XA_RESOURCE_MANAGER, 0, 65536, False, XA_STRING, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    const std::string text(reinterpret_cast<const char*>(data), count);
    XFree(data);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      constexpr std::string_view key = "Xft.dpi:";
      if (line.compare(0, key.size(), key) != 0) continue;
      const double v = std::strtod(line.c_str() + key.size(), nullptr);
      if (v >= 24 && v <= 960) dpi = static_cast<int>(v + 0.5);
    }
  }
  return dpi;
}

// The window's rectangle on the screen with the frame that a window
// manager puts around it (_NET_FRAME_EXTENTS: left, right, top, bottom).
bool frameOf(Display* dpy, Window w, WindowFrame& f) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(dpy, w, &attrs) == 0) return false;
  int x = 0;
  int y = 0;
  Window child = 0;
  if (XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &x, &y, &child) == 0) return false;
  long left = 0;
  long right = 0;
  long top = 0;
  long bottom = 0;
  if (const auto ext = x11::Cardinals(dpy, w, "_NET_FRAME_EXTENTS"); ext.size() == 4) {
    left = ext[0];
    right = ext[1];
    top = ext[2];
    bottom = ext[3];
  }
  f.Left = x - static_cast<int>(left);
  f.Top = y - static_cast<int>(top);
  f.Right = x + attrs.width + static_cast<int>(right);
  f.Bottom = y + attrs.height + static_cast<int>(bottom);
  f.Dpi = serverDpi(dpy);
  return true;
}

// Whether the input focus is `w` or inside it.
bool focusedIn(Display* dpy, Window w) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy, &focus, &revert);
  const Window root = DefaultRootWindow(dpy);
  for (int depth = 0; depth < 32 && focus != 0 && focus != PointerRoot && focus != root; depth++) {
    if (focus == w) return true;
    Window r = 0;
    Window parent = 0;
    Window* kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy, focus, &r, &parent, &kids, &n) == 0) return false;
    if (kids != nullptr) XFree(kids);
    focus = parent;
  }
  return false;
}

class x11Intercept final : public CloseIntercept {
 public:
  explicit x11Intercept(Handlers handlers)
      : handlers_(std::move(handlers)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
  }
  ~x11Intercept() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake();
    thread_.join();
    if (wake_ >= 0) ::close(wake_);
  }
  x11Intercept(const x11Intercept&) = delete;
  x11Intercept& operator=(const x11Intercept&) = delete;

  bool Watching(WindowID w) const override { return w != 0 && watching_.load() == w; }

  void Watch(WindowID w) override {
    {
      std::lock_guard lock(mu_);
      want_ = w;
    }
    wake();
  }

 private:
  void wake() const {
    if (wake_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Whether every grab is in place: another client may hold one of them
  // (a probe, a window manager that grabs the button for its focus), or the
  // window has gone. What went through is let go again then.
  bool grab(Display* dpy, Window w) {
    x11::ErrorTrap trap(dpy);
    // Moves and resizes, and frame changes, keep the frame known, so that a
    // press is answered without a request to the server.
    XSelectInput(dpy, w, StructureNotifyMask | PropertyChangeMask);
    XGrabButton(dpy, Button1, AnyModifier, w, False, ButtonPressMask | ButtonReleaseMask, GrabModeSync, GrabModeAsync,
                0, 0);
    const KeyCode f4 = XKeysymToKeycode(dpy, XK_F4);
    if (f4 != 0) {
      eachLockCombination(Mod1Mask,
                          [&](unsigned mods) { XGrabKey(dpy, f4, mods, w, False, GrabModeAsync, GrabModeSync); });
    }
    if (!trap.Failed()) return true;
    ungrab(dpy, w);
    XSync(dpy, False);
    return false;
  }

  void ungrab(Display* dpy, Window w) {
    XUngrabButton(dpy, Button1, AnyModifier, w);
    const KeyCode f4 = XKeysymToKeycode(dpy, XK_F4);
    if (f4 != 0) eachLockCombination(Mod1Mask, [&](unsigned mods) { XUngrabKey(dpy, f4, mods, w); });
    XSelectInput(dpy, w, NoEventMask);
  }

  // Answers one event; the frozen pointer or keyboard goes on at once.
  void handle(Display* dpy, Window watched, XEvent& e) {
    switch (e.type) {
      case ButtonPress: {
        bool swallow = false;
        if (e.xbutton.button == Button1 && handlers_.Button && (frameKnown_ || refresh(dpy, watched))) {
          swallow = handlers_.Button(true, e.xbutton.x_root, e.xbutton.y_root, frame_);
        }
        XAllowEvents(dpy, swallow ? AsyncPointer : ReplayPointer, e.xbutton.time);
        break;
      }
      case ButtonRelease:
        // Only after a swallowed press: the grab is still ours.
        if (e.xbutton.button == Button1 && handlers_.Button) {
          (void)handlers_.Button(false, e.xbutton.x_root, e.xbutton.y_root, frame_);
        }
        XAllowEvents(dpy, AsyncPointer, e.xbutton.time);
        break;
      case ConfigureNotify:
        // Moved or resized.
        frameKnown_ = false;
        break;
      case PropertyNotify:
        // Reframed, or the server's resources (the dpi) changed; the
        // browser's other properties (its user time changes with every
        // click) leave the frame as it is.
        if ((e.xproperty.window == watched && e.xproperty.atom == frameExtents_) ||
            (e.xproperty.window == DefaultRootWindow(dpy) && e.xproperty.atom == XA_RESOURCE_MANAGER)) {
          frameKnown_ = false;
        }
        break;
      case KeyPress: {
        bool swallow = false;
        if (focusedIn(dpy, watched) && handlers_.CloseKey) swallow = handlers_.CloseKey();
        XAllowEvents(dpy, swallow ? AsyncKeyboard : ReplayKeyboard, e.xkey.time);
        break;
      }
      case KeyRelease: XAllowEvents(dpy, AsyncKeyboard, e.xkey.time); break;
      default: break;
    }
  }

  bool refresh(Display* dpy, Window w) {
    frameKnown_ = w != 0 && frameOf(dpy, w, frame_);
    return frameKnown_;
  }

  void run() {
    x11::QuietErrors();
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy != nullptr) {
      frameExtents_ = XInternAtom(dpy, "_NET_FRAME_EXTENTS", False);
      // RESOURCE_MANAGER (the dpi) changes on the root.
      XSelectInput(dpy, DefaultRootWindow(dpy), PropertyChangeMask);
    }
    Window watched = 0;
    bool grabbed = false;  // the grabs on `watched` are in place
    while (true) {
      WindowID want = 0;
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
        want = want_;
      }
      if (dpy != nullptr && (static_cast<Window>(want) != watched || (watched != 0 && !grabbed))) {
        if (static_cast<Window>(want) != watched) {
          if (grabbed) ungrab(dpy, watched);
          watched = static_cast<Window>(want);
          grabbed = false;
        }
        if (watched != 0) grabbed = grab(dpy, watched);
        XSync(dpy, False);
        watching_.store(grabbed ? watched : 0);
        if (grabbed) (void)refresh(dpy, watched);
      }
      while (dpy != nullptr && XPending(dpy) > 0) {
        XEvent e;
        XNextEvent(dpy, &e);
        if (e.type == DestroyNotify && e.xdestroywindow.window == watched) {
          watched = 0;  // its grabs went with it
          grabbed = false;
          watching_.store(0);
          std::lock_guard lock(mu_);
          if (want_ == e.xdestroywindow.window) want_ = 0;
          continue;
        }
        handle(dpy, watched, e);
        XFlush(dpy);
      }
      // Outside the answer to a press: the frame as it is now.
      if (dpy != nullptr && grabbed && !frameKnown_) (void)refresh(dpy, watched);
      // Grabs that failed are tried again in a while, for as long as the
      // window is wanted.
      const int timeout = dpy != nullptr && watched != 0 && !grabbed ? kGrabAgainMs : -1;
      pollfd fds[2] = {{wake_, POLLIN, 0}, {dpy != nullptr ? ConnectionNumber(dpy) : -1, POLLIN, 0}};
      if (::poll(fds, dpy != nullptr ? 2 : 1, timeout) < 0 && errno != EINTR) break;
      if ((fds[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
    }
    if (dpy != nullptr) {
      if (grabbed) ungrab(dpy, watched);
      XCloseDisplay(dpy);
    }
  }

  const Handlers handlers_;
  // The watched window's frame, kept by the thread in run.
  WindowFrame frame_;
  bool frameKnown_ = false;
  Atom frameExtents_ = 0;
  std::atomic<WindowID> watching_{0};  // the window grabbed now
  const int wake_;
  std::mutex mu_;
  WindowID want_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<CloseIntercept> InterceptClose(CloseIntercept::Handlers handlers) {
  return std::make_unique<x11Intercept>(std::move(handlers));
}

}  // namespace velm::platform
