// The screens and windows of an X server (Xlib and XRandR). Xlib's headers
// define macros (None, Status, Bool): this file is compiled on its own.
#include "platform/screens.hpp"

#include "platform/x11_linux.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cctype>

namespace velm::platform {

namespace {

using x11::Connection;

// The intersection of a and b; empty (W or H 0) when they do not meet.
ScreenRect intersect(const ScreenRect& a, const ScreenRect& b) {
  // A monitor {0, 0, 1920, 1080} and a work area {0, 30, 1920, 1050} give left 0, top 30, right
  // 1920, bottom 1080, so {0, 30, 1920, 1050}. The Primary flag is always a's.
  const int left = std::max(a.X, b.X);
  const int top = std::max(a.Y, b.Y);
  const int right = std::min(a.X + a.W, b.X + b.W);
  const int bottom = std::min(a.Y + a.H, b.Y + b.H);
  if (right <= left || bottom <= top) return {a.X, a.Y, 0, 0, a.Primary};
  return {left, top, right - left, bottom - top, a.Primary};
}

// A null text matches nothing, while an empty prefix matches every other text. The casts are
// needed because tolower is undefined for negative values other than EOF.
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

bool matches(Display* dpy, Window w, int pid, std::string_view class_prefix, bool xres) {
  if (x11::WindowPID(dpy, w, xres) != pid) return false;
  XWindowAttributes attrs;
  // IsViewable means that the window and all its ancestors are mapped; a window inside an unmapped
  // frame does not count.
  if (XGetWindowAttributes(dpy, w, &attrs) == 0 || attrs.map_state != IsViewable) return false;
  XClassHint hint{};
  if (XGetClassHint(dpy, w, &hint) == 0) return false;
  const bool ok = startsWithFold(hint.res_class, class_prefix) || startsWithFold(hint.res_name, class_prefix);
  // Xlib allocates both names for the caller, so they are freed here, after the comparison.
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return ok;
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
  // XGetGeometry gives a position relative to the parent, which may be a window manager's frame,
  // so the window's origin is translated to the root window instead.
  Window child = 0;
  int rx = 0;
  int ry = 0;
  if (XTranslateCoordinates(dpy, w, root, 0, 0, &rx, &ry, &child) == 0) return {};
  // The outer corner, as XMoveResizeWindow places it.
  const int b = static_cast<int>(border);
  return {true, {rx - b, ry - b, static_cast<int>(width), static_cast<int>(height), false}};
}

}  // namespace

// Collects the monitors from XRandR, or the whole screen when that gives none, then clips each to
// the current desktop's work area and puts the primary first.
std::vector<ScreenRect> Screens() {
  Connection c;
  Display* dpy = c.get();
  if (dpy == nullptr) return {};
  const Window root = DefaultRootWindow(dpy);

  std::vector<ScreenRect> monitors;
  int event_base = 0;
  int error_base = 0;
  if (XRRQueryExtension(dpy, &event_base, &error_base) != 0) {
    int count = 0;
    // True asks for active monitors only.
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
  const auto area = x11::Cardinals(dpy, root, "_NET_WORKAREA");
  // The property holds four numbers (x, y, width, height) for each desktop in turn.
  if (area.size() >= 4) {
    size_t desktop = 0;
    if (const auto current = x11::Cardinals(dpy, root, "_NET_CURRENT_DESKTOP"); !current.empty() && current[0] >= 0) {
      desktop = static_cast<size_t>(current[0]);
    }
    // An index beyond the list falls back to the first desktop: with 8 values, desktop 1 ends at
    // index 7 and fits, desktop 2 would end at 11.
    if (desktop * 4 + 3 >= area.size()) desktop = 0;
    const ScreenRect work{static_cast<int>(area[desktop * 4]), static_cast<int>(area[desktop * 4 + 1]),
                          static_cast<int>(area[desktop * 4 + 2]), static_cast<int>(area[desktop * 4 + 3]), false};
    for (auto& m : monitors) {
      // A monitor that the work area does not touch keeps its full rectangle rather than becoming
      // empty.
      if (const ScreenRect clipped = intersect(m, work); clipped.W > 0 && clipped.H > 0) m = clipped;
    }
  }

  // The primary monitor first, the others in their order; without one
  // marked (no primary output set), the first is the primary one.
  std::stable_partition(monitors.begin(), monitors.end(), [](const ScreenRect& m) { return m.Primary; });
  // Leaves exactly one primary, even if several monitors or none were marked.
  for (size_t i = 0; i < monitors.size(); ++i) monitors[i].Primary = i == 0;
  return monitors;
}

WindowID FindProcessWindow(int pid, std::string_view class_prefix) {
  Connection c;
  Display* dpy = c.get();
  if (dpy == nullptr || pid <= 0) return 0;
  const bool xres = x11::HasXRes(dpy);
  // A window manager puts the player's window inside frames of its own.
  return x11::Search(dpy, DefaultRootWindow(dpy), 3,
                     [&](Window w, bool&) { return matches(dpy, w, pid, class_prefix, xres); });
}

bool PlaceWindow(WindowID w, const ScreenRect& r) {
  Connection c;
  Display* dpy = c.get();
  if (dpy == nullptr || w == 0) return false;
  const WindowRect now = rectOf(dpy, static_cast<Window>(w));
  if (!now.ok) return false;
  // Compared field by field because rectOf always reports Primary as false; with == a rectangle
  // marked primary would never count as already in place.
  if (now.rect.X == r.X && now.rect.Y == r.Y && now.rect.W == r.W && now.rect.H == r.H) return true;
  // X refuses a width or height of 0, and a negative one would turn into a huge unsigned number.
  if (r.W <= 0 || r.H <= 0) return true;
  XMoveResizeWindow(dpy, static_cast<Window>(w), r.X, r.Y, static_cast<unsigned int>(r.W),
                    static_cast<unsigned int>(r.H));
  // Xlib buffers requests; this sends the move and waits until the server has processed it, before
  // the connection goes out of scope.
  XSync(dpy, False);
  return true;
}

PhysicalPixels::PhysicalPixels() = default;
PhysicalPixels::~PhysicalPixels() = default;

WindowRect WindowRectOf(WindowID w) {
  Connection c;
  Display* dpy = c.get();
  if (dpy == nullptr || w == 0) return {};
  return rectOf(dpy, static_cast<Window>(w));
}

}  // namespace velm::platform
