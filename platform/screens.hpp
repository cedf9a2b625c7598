// The screens of this computer and the windows of other programs on them,
// for placing player windows: work areas in physical pixels, primary
// first; a program's top-level window found by its process id and window
// class; a window moved and sized to a rectangle.
//
//   for (const auto& s : platform::Screens()) ...;       // none without a display
//   if (auto w = platform::FindProcessWindow(pid, "vlc")) platform::PlaceWindow(w, rect);
//
// On Linux these speak to the X server of $DISPLAY (XRandR monitors, the
// work area that a window manager publishes, the windows' _NET_WM_PID and
// WM_CLASS); without a reachable X server there are no screens and no
// windows. Each call opens a connection of its own; the calls are
// serialised. Any thread; they block briefly on the X server.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velm::platform {

// A rectangle of the desktop in physical pixels.
struct ScreenRect {
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  bool Primary = false;
  bool operator==(const ScreenRect&) const = default;
};

// The work areas of the monitors (each clipped to the work area a window
// manager publishes), the primary monitor first, the others in the order
// the system reports them. Empty without a display.
[[nodiscard]] std::vector<ScreenRect> Screens();

// A window of the system; 0 is none.
using WindowID = uint64_t;

// The first visible top-level window of process `pid` whose window class
// (its class or instance name, compared without regard to case) begins
// with `class_prefix`; 0 when there is none.
[[nodiscard]] WindowID FindProcessWindow(int pid, std::string_view class_prefix);

// Moves and sizes window `w` to `r`, only when its rectangle differs.
// False when the window's rectangle cannot be read (it has gone).
bool PlaceWindow(WindowID w, const ScreenRect& r);

// The window's rectangle on the desktop, for checks; nothing when it cannot
// be read.
struct WindowRect {
  bool ok = false;
  ScreenRect rect;
};
[[nodiscard]] WindowRect WindowRectOf(WindowID w);

// Physical-pixel mode for the calls above, for the life of the scope, on
// systems that scale coordinates per monitor; X11 coordinates are always
// physical, so it does nothing there.
class PhysicalPixels {
 public:
  PhysicalPixels();
  ~PhysicalPixels();
  PhysicalPixels(const PhysicalPixels&) = delete;
  PhysicalPixels& operator=(const PhysicalPixels&) = delete;
};

}  // namespace velm::platform
