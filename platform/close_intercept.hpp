// Interception of a window's close: a press and release of the first mouse
// button over the window and Alt+F4 while it has the focus reach the
// program before the window, which decides, at once, whether the window
// gets them.
//
//   auto intercept = platform::InterceptClose({
//       [&](bool press, int x, int y, const platform::WindowFrame& f) { return onTheBox(x, y, f); },
//       [&] { askLater(); return true; }});
//   intercept->Watch(window);   // 0: none
//
// On Linux a thread of its own holds passive grabs on the watched window
// (XGrabButton for button 1 and XGrabKey for Alt+F4 with every combination
// of the lock keys, both synchronous): the pointer or keyboard stays frozen
// until the handler has answered, and the event is then replayed to the
// window or swallowed. The handlers run on that thread and must return at
// once, without waiting for a lock or a prompt. A window manager that grabs
// Alt+F4 on the root takes it first. Without a display nothing is
// intercepted.
#pragma once

#include <functional>
#include <memory>

#include "platform/screens.hpp"

namespace velm::platform {

// A window's rectangle on the screen, frame included, and its dots per inch.
struct WindowFrame {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  int Dpi = 96;
};

// The desktop's dots per inch: Xft.dpi of the X server's resources, 96 when
// it is not set.
inline constexpr int kDefaultDpi = 96;

class CloseIntercept {
 public:
  struct Handlers {
    // Button 1 pressed (press) or released at screen point (x, y) over the
    // watched window, whose frame is `frame`: true swallows the event. A
    // release after a swallowed press comes here wherever it is.
    std::function<bool(bool press, int x, int y, const WindowFrame& frame)> Button;
    // Alt+F4 while the watched window has the focus: true swallows it.
    std::function<bool()> CloseKey;
  };

  virtual ~CloseIntercept() = default;
  // Intercepts on `w` from now on, in place of the window before; 0: none.
  // Any thread.
  virtual void Watch(WindowID w) = 0;
  // Whether `w` is watched now and has not been destroyed (its grabs are in
  // place); false does not tell that it has gone. Any thread.
  [[nodiscard]] virtual bool Watching(WindowID w) const = 0;
};

[[nodiscard]] std::unique_ptr<CloseIntercept> InterceptClose(CloseIntercept::Handlers handlers);

}  // namespace velm::platform
