// The top-level windows of the desktop, for the app window: found by their
// title or by the process that made them, brought to the front, given an
// icon.
//
//   auto& windows = platform::DesktopWindows();
//   if (const auto w = windows.FindByTitle("VELM Live", 50)) windows.BringToFront(w);
//   if (const auto w = windows.ProcessWindow(pid)) windows.SetIcon(w, images);
//
// On Linux these speak to the X server of $DISPLAY (EWMH properties of the
// windows and of the window manager, where one runs); without a reachable X
// server there are no windows and every call does nothing. Each call opens
// a connection of its own and the calls are serialised with those of
// platform/screens.hpp, so any thread may call them; they block briefly on
// the X server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/screens.hpp"

namespace velm::platform {

// One picture of a window's icon: Width·Height pixels, row by row, each
// 0xAARRGGBB with straight (not premultiplied) alpha.
struct IconImage {
  int Width = 0;
  int Height = 0;
  std::vector<uint32_t> Pixels;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;

  // Whether there is a desktop to show windows on (an X server answers).
  [[nodiscard]] virtual bool Available() = 0;

  // The first shown top-level window whose title is exactly `title`, in the
  // system's order (topmost first), looking at no more than `limit` windows
  // of that title. Prompt windows are skipped: dialogs, windows transient
  // for another, and the program's own message boxes. 0 when there is none.
  [[nodiscard]] virtual WindowID FindByTitle(std::string_view title, int limit) = 0;

  // The first shown top-level window of process `pid` that is transient for
  // no other window; 0 when there is none. A minimised window counts as
  // shown.
  [[nodiscard]] virtual WindowID ProcessWindow(int pid) = 0;

  // Shows `w` (restored when it is minimised) and makes it the active
  // window: through the window manager when one runs, else raised and
  // given the input focus. False when the window has gone.
  virtual bool BringToFront(WindowID w) = 0;

  // Whether `w` still exists.
  [[nodiscard]] virtual bool Exists(WindowID w) = 0;

  // Asks `w` to close, as its close box does (WM_DELETE_WINDOW). False when
  // the window has gone.
  virtual bool Close(WindowID w) = 0;

  // The size of `w`'s icon as SetIcon gives it (two items of size and one
  // per pixel, for every picture); 0 when it has none or has gone.
  [[nodiscard]] virtual size_t IconItems(WindowID w) = 0;

  // Gives `w` these pictures as its icon, replacing any it had; pictures
  // whose size does not match their pixels, or above 1024 pixels a side,
  // are left out. False when the window has gone or no picture is left.
  virtual bool SetIcon(WindowID w, const std::vector<IconImage>& images) = 0;
};

// The windows of this computer's desktop.
WindowSystem& DesktopWindows();

}  // namespace velm::platform
