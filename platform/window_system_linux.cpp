// The window system on X11: EWMH (Extended Window Manager Hints 1.5) where a
// window manager publishes it, plain Xlib requests where none runs. Xlib's
// headers define macros (None, Status, Bool): this file is compiled on its
// own.
#include "platform/window_system.hpp"

#include "platform/x11_linux.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <memory>
#include <string>

namespace velm::platform {

namespace {

using x11::Connection;

constexpr int kIconSideMax = 1024;
// Below the root a reparenting window manager puts a frame, perhaps inside
// another of its own, around each program's window.
constexpr int kTreeDepth = 3;
// The window manager's state of a minimised window (ICCCM 4.1.3.1).
constexpr long kIconicState = 3;

Atom atom(Display* dpy, const char* name) { return XInternAtom(dpy, name, False); }

bool hasAtom(const std::vector<unsigned long>& list, Atom a) {
  return std::find(list.begin(), list.end(), a) != list.end();
}

// Mapped, or minimised by a window manager (which unmaps it).
bool shown(Display* dpy, Window w) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(dpy, w, &attrs) == 0) return false;
  if (attrs.map_state == IsViewable) return true;
  const Atom wm_state = atom(dpy, "WM_STATE");
  const auto state = x11::IDs(dpy, w, "WM_STATE", wm_state);
  return !state.empty() && static_cast<long>(state[0]) == kIconicState;
}

bool transient(Display* dpy, Window w) {
  Window owner = 0;
  return XGetTransientForHint(dpy, w, &owner) != 0 && owner != 0;
}

// A dialog, or one of the program's own message boxes (xmessage, see
// platform/prompter.cpp), which carry the program's name as their title.
bool prompt(Display* dpy, Window w) {
  if (transient(dpy, w)) return true;
  const auto types = x11::IDs(dpy, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  if (hasAtom(types, atom(dpy, "_NET_WM_WINDOW_TYPE_DIALOG"))) return true;
  XClassHint hint{};
  if (XGetClassHint(dpy, w, &hint) == 0) return false;
  const bool box = hint.res_class != nullptr && std::string(hint.res_class) == "Xmessage";
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return box;
}

// _NET_WM_NAME (UTF-8), else WM_NAME; nothing when the window has neither.
bool titleIs(Display* dpy, Window w, std::string_view title) {
  const Atom utf8 = atom(dpy, "UTF8_STRING");
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, atom(dpy, "_NET_WM_NAME"), 0, 256, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    const bool same = type == utf8 && format == 8 && after == 0 &&
                      std::string_view(reinterpret_cast<const char*>(data), count) == title;
    XFree(data);
    if (type == utf8) return same;
  }
  XTextProperty text{};
  if (XGetWMName(dpy, w, &text) == 0 || text.value == nullptr) return false;
  const bool same =
      text.format == 8 && std::string_view(reinterpret_cast<const char*>(text.value), text.nitems) == title;
  XFree(text.value);
  return same;
}

// The program windows, topmost first: the window manager's list when it
// keeps one, else a walk below the root.
template <typename Match>
Window findTopLevel(Display* dpy, Match match) {
  const Window root = DefaultRootWindow(dpy);
  auto clients = x11::IDs(dpy, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (!clients.empty()) {
    bool stop = false;
    for (auto it = clients.rbegin(); it != clients.rend() && !stop; ++it) {
      if (match(static_cast<Window>(*it), stop)) return static_cast<Window>(*it);
    }
    return 0;
  }
  return x11::Search(dpy, root, kTreeDepth, match);
}

// The window manager that runs and handles _NET_ACTIVE_WINDOW: its check
// window exists (a manager that ended leaves its properties behind).
bool managerActivates(Display* dpy) {
  const Window root = DefaultRootWindow(dpy);
  const auto check = x11::IDs(dpy, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  XWindowAttributes attrs;
  if (check.empty() || XGetWindowAttributes(dpy, static_cast<Window>(check[0]), &attrs) == 0) return false;
  return hasAtom(x11::IDs(dpy, root, "_NET_SUPPORTED", XA_ATOM), atom(dpy, "_NET_ACTIVE_WINDOW"));
}

bool exists(Display* dpy, Window w) {
  XWindowAttributes attrs;
  return w != 0 && XGetWindowAttributes(dpy, w, &attrs) != 0;
}

class x11Windows final : public WindowSystem {
 public:
  bool Available() override {
    Connection c;
    return c.get() != nullptr;
  }

  WindowID FindByTitle(std::string_view title, int limit) override {
    Connection c;
    Display* dpy = c.get();
    if (dpy == nullptr || limit <= 0) return 0;
    int seen = 0;
    return findTopLevel(dpy, [&](Window w, bool& stop) {
      if (!titleIs(dpy, w, title)) return false;
      if (++seen >= limit) stop = true;
      return shown(dpy, w) && !prompt(dpy, w);
    });
  }

  WindowID ProcessWindow(int pid) override {
    Connection c;
    Display* dpy = c.get();
    if (dpy == nullptr || pid <= 0) return 0;
    const bool xres = x11::HasXRes(dpy);
    return findTopLevel(dpy, [&](Window w, bool&) {
      return x11::WindowPID(dpy, w, xres) == pid && shown(dpy, w) && !transient(dpy, w);
    });
  }

  bool BringToFront(WindowID id) override {
    Connection c;
    Display* dpy = c.get();
    const auto w = static_cast<Window>(id);
    if (dpy == nullptr || !exists(dpy, w)) return false;
    if (managerActivates(dpy)) {
      // EWMH _NET_ACTIVE_WINDOW: source 2 (a request of the user's, which
      // focus-stealing rules let through); the manager also restores a
      // minimised window.
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = atom(dpy, "_NET_ACTIVE_WINDOW");
      e.xclient.format = 32;
      e.xclient.data.l[0] = 2;
      e.xclient.data.l[1] = CurrentTime;
      e.xclient.data.l[2] = 0;
      XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    } else {
      XMapRaised(dpy, w);
      XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    }
    XSync(dpy, False);
    return true;
  }

  bool Exists(WindowID id) override {
    Connection c;
    return c.get() != nullptr && exists(c.get(), static_cast<Window>(id));
  }

  bool Close(WindowID id) override {
    Connection c;
    Display* dpy = c.get();
    const auto w = static_cast<Window>(id);
    if (dpy == nullptr || !exists(dpy, w)) return false;
    // ICCCM 4.2.8.1: WM_PROTOCOLS with WM_DELETE_WINDOW, as a window
    // manager sends it for the close box.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom(dpy, "WM_PROTOCOLS");
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(atom(dpy, "WM_DELETE_WINDOW"));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &e);
    XSync(dpy, False);
    return true;
  }

  size_t IconItems(WindowID id) override {
    Connection c;
    Display* dpy = c.get();
    if (dpy == nullptr) return 0;
    // Asked for no data: the answer tells the size alone.
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, static_cast<Window>(id), atom(dpy, "_NET_WM_ICON"), 0, 0, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) != Success) {
      return 0;
    }
    if (data != nullptr) XFree(data);
    return type == XA_CARDINAL && format == 32 ? after / 4 : 0;
  }

  bool SetIcon(WindowID id, const std::vector<IconImage>& images) override {
    // _NET_WM_ICON: width, height and the ARGB pixels of each picture, one
    // after another, as 32-bit items (longs to Xlib).
    std::vector<long> data;
    for (const auto& img : images) {
      if (img.Width <= 0 || img.Height <= 0 || img.Width > kIconSideMax || img.Height > kIconSideMax ||
          img.Pixels.size() != static_cast<size_t>(img.Width) * static_cast<size_t>(img.Height)) {
        continue;
      }
      data.push_back(img.Width);
      data.push_back(img.Height);
      for (const uint32_t p : img.Pixels) data.push_back(static_cast<long>(p));
    }
    if (data.empty()) return false;
    Connection c;
    Display* dpy = c.get();
    const auto w = static_cast<Window>(id);
    if (dpy == nullptr || !exists(dpy, w)) return false;
    XChangeProperty(dpy, w, atom(dpy, "_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    XSync(dpy, False);
    return exists(dpy, w);
  }
};

}  // namespace

WindowSystem& DesktopWindows() {
  static x11Windows windows;
  return windows;
}

}  // namespace velm::platform
