// The screens and windows of an X server (Xlib and XRandR). Xlib's headers
// define macros (None, Status, Bool): this file is compiled on its own.
#include "platform/screens.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace velm::platform {

namespace {

// Serialises the calls: the error handler below is process-wide.
std::mutex& xMutex() {
  static std::mutex m;
  return m;
}

// Windows may vanish between two requests (a player ends): their errors are
// expected, and Xlib's default handler would end the process.
int ignoreXError(Display*, XErrorEvent*) { return 0; }

// A connection of one call, with the quiet error handler for its lifetime.
class connection {
 public:
  connection() : lock_(xMutex()), previous_(XSetErrorHandler(ignoreXError)), dpy_(XOpenDisplay(nullptr)) {}
  ~connection() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    XSetErrorHandler(previous_);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
  Display* get() const { return dpy_; }

 private:
  std::lock_guard<std::mutex> lock_;
  XErrorHandler previous_;
  Display* dpy_;
};

struct xFree {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};

// A CARDINAL list property of a window; empty when it has none.
std::vector<long> cardinals(Display* dpy, Window w, const char* name) {
  const Atom prop = XInternAtom(dpy, name, True);
  if (prop == 0) return {};
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 1024, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success) {
    return {};
  }
  std::unique_ptr<unsigned char, xFree> owned(data);
  if (type != XA_CARDINAL || format != 32 || data == nullptr) return {};
  // Xlib hands 32-bit items as longs.
  const auto* items = reinterpret_cast<const long*>(data);
  return {items, items + count};
}

// The intersection of a and b; empty (W or H 0) when they do not meet.
ScreenRect intersect(const ScreenRect& a, const ScreenRect& b) {
  const int left = std::max(a.X, b.X);
  const int top = std::max(a.Y, b.Y);
  const int right = std::min(a.X + a.W, b.X + b.W);
  const int bottom = std::min(a.Y + a.H, b.Y + b.H);
  if (right <= left || bottom <= top) return {a.X, a.Y, 0, 0, a.Primary};
  return {left, top, right - left, bottom - top, a.Primary};
}

bool startsWithFold(const char* text, std::string_view prefix) {
  if (text == nullptr) return false;
  const std::string_view t(text);
  if (t.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(t[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The process of a window: the one that the server knows for the client
// that made it (X-Resource, local clients), else the window's _NET_WM_PID.
long windowPID(Display* dpy, Window w, bool xres) {
  if (xres) {
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    long pid = -1;
    if (XResQueryClientIds(dpy, 1, &spec, &count, &ids) == Success) {
      for (long i = 0; i < count && pid < 0; ++i) pid = XResGetClientPid(&ids[i]);
      XResClientIdsDestroy(count, ids);
    }
    if (pid >= 0) return pid;
  }
  const auto pids = cardinals(dpy, w, "_NET_WM_PID");
  return pids.empty() ? -1 : pids[0];
}

bool matches(Display* dpy, Window w, int pid, std::string_view class_prefix, bool xres) {
  if (windowPID(dpy, w, xres) != pid) return false;
  XWindowAttributes attrs;
  if (XGetWindowAttributes(dpy, w, &attrs) == 0 || attrs.map_state != IsViewable) return false;
  XClassHint hint{};
  if (XGetClassHint(dpy, w, &hint) == 0) return false;
  const bool ok = startsWithFold(hint.res_class, class_prefix) || startsWithFold(hint.res_name, class_prefix);
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return ok;
}

// Depth-first over the children of `parent`, to a bounded depth: a window
// manager puts the program's own window inside frames of its own.
Window search(Display* dpy, Window parent, int pid, std::string_view class_prefix, bool xres, int depth) {
  Window root = 0;
  Window up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(dpy, parent, &root, &up, &children, &count) == 0) return 0;
  std::unique_ptr<Window, xFree> owned(children);
  for (unsigned int i = 0; i < count; ++i) {
    if (matches(dpy, children[i], pid, class_prefix, xres)) return children[i];
  }
  if (depth <= 1) return 0;
  for (unsigned int i = 0; i < count; ++i) {
    if (const Window w = search(dpy, children[i], pid, class_prefix, xres, depth - 1)) return w;
  }
  return 0;
}

WindowRect rectOf(Display* dpy, Window w) {
  Window root = 0;
  int x = 0;
  int y = 0;
  unsigned int width = 0;
  unsigned int height = 0;
  unsigned int border = 0;
  unsigned int depth = 0;
  if (XGetGeometry(dpy, w, &root, &x, &y, &width, &height, &border, &depth) == 0) return {};
  Window child = 0;
  int rx = 0;
  int ry = 0;
  if (XTranslateCoordinates(dpy, w, root, 0, 0, &rx, &ry, &child) == 0) return {};
  // The outer corner, as XMoveResizeWindow places it.
  const int b = static_cast<int>(border);
  return {true, {rx - b, ry - b, static_cast<int>(width), static_cast<int>(height), false}};
}

}  // namespace

std::vector<ScreenRect> Screens() {
  connection c;
  Display* dpy = c.get();
  if (dpy == nullptr) return {};
  const Window root = DefaultRootWindow(dpy);

  std::vector<ScreenRect> monitors;
  int event_base = 0;
  int error_base = 0;
  if (XRRQueryExtension(dpy, &event_base, &error_base) != 0) {
    int count = 0;
    XRRMonitorInfo* info = XRRGetMonitors(dpy, root, True, &count);
    for (int i = 0; i < count; ++i) {
      monitors.push_back({info[i].x, info[i].y, info[i].width, info[i].height, info[i].primary != 0});
    }
    if (info != nullptr) XRRFreeMonitors(info);
  }
  if (monitors.empty()) {
    const int screen = DefaultScreen(dpy);
    monitors.push_back({0, 0, DisplayWidth(dpy, screen), DisplayHeight(dpy, screen), true});
  }

  // The work area of the current desktop, when a window manager sets one.
  const auto area = cardinals(dpy, root, "_NET_WORKAREA");
  if (area.size() >= 4) {
    size_t desktop = 0;
    if (const auto current = cardinals(dpy, root, "_NET_CURRENT_DESKTOP"); !current.empty() && current[0] >= 0) {
      desktop = static_cast<size_t>(current[0]);
    }
    if (desktop * 4 + 3 >= area.size()) desktop = 0;
    const ScreenRect work{static_cast<int>(area[desktop * 4]), static_cast<int>(area[desktop * 4 + 1]),
                          static_cast<int>(area[desktop * 4 + 2]), static_cast<int>(area[desktop * 4 + 3]), false};
    for (auto& m : monitors) {
      if (const ScreenRect clipped = intersect(m, work); clipped.W > 0 && clipped.H > 0) m = clipped;
    }
  }

  // The primary monitor first, the others in their order; without one
  // marked (no primary output set), the first is the primary one.
  std::stable_partition(monitors.begin(), monitors.end(), [](const ScreenRect& m) { return m.Primary; });
  for (size_t i = 0; i < monitors.size(); ++i) monitors[i].Primary = i == 0;
  return monitors;
}

WindowID FindProcessWindow(int pid, std::string_view class_prefix) {
  connection c;
  Display* dpy = c.get();
  if (dpy == nullptr || pid <= 0) return 0;
  int event_base = 0;
  int error_base = 0;
  const bool xres = XResQueryExtension(dpy, &event_base, &error_base) != 0;
  return search(dpy, DefaultRootWindow(dpy), pid, class_prefix, xres, 3);
}

bool PlaceWindow(WindowID w, const ScreenRect& r) {
  connection c;
  Display* dpy = c.get();
  if (dpy == nullptr || w == 0) return false;
  const WindowRect now = rectOf(dpy, static_cast<Window>(w));
  if (!now.ok) return false;
  if (now.rect.X == r.X && now.rect.Y == r.Y && now.rect.W == r.W && now.rect.H == r.H) return true;
  if (r.W <= 0 || r.H <= 0) return true;
  XMoveResizeWindow(dpy, static_cast<Window>(w), r.X, r.Y, static_cast<unsigned int>(r.W),
                    static_cast<unsigned int>(r.H));
  XSync(dpy, False);
  return true;
}

PhysicalPixels::PhysicalPixels() = default;
PhysicalPixels::~PhysicalPixels() = default;

WindowRect WindowRectOf(WindowID w) {
  connection c;
  Display* dpy = c.get();
  if (dpy == nullptr || w == 0) return {};
  return rectOf(dpy, static_cast<Window>(w));
}

}  // namespace velm::platform
