// What the X11 parts of platform/ share (screens_linux.cpp and
// window_system_linux.cpp): a connection to the X server of $DISPLAY for one
// call, property readers, the process of a window and a bounded walk over
// the window tree. Xlib's headers define macros (None, Status, Bool): only
// sources compiled on their own include this header.
#pragma once

#include <X11/Xlib.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velm::platform::x11 {

// A connection of one call. The calls are serialised, and while one lasts
// a quiet error handler is in place: windows may vanish between two
// requests (a player or a browser ends), and Xlib's default handler would
// end the process.
class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // nullptr without a reachable X server.
  Display* get() const { return dpy_; }

 private:
  std::lock_guard<std::mutex> lock_;
  XErrorHandler previous_;
  Display* dpy_;
};

// Puts a quiet error handler in place for good, for a thread that keeps a
// connection of its own (Connection restores the handler it found).
void QuietErrors();

// Whether the requests made on `dpy` while it lasts failed: the server's
// errors for them are kept (the quiet handler of QuietErrors or Connection
// must be in place) and Failed waits for the server's answers. One trap at
// a time on a display, used from the thread that makes its calls.
//
//   x11::ErrorTrap trap(dpy);
//   XGrabButton(dpy, ...);   // BadAccess when another client has the grab
//   if (trap.Failed()) ...
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* dpy);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Syncs with the server; whether any request since the trap was set up
  // failed.
  [[nodiscard]] bool Failed();

 private:
  Display* dpy_;
  unsigned long first_;
};

// A CARDINAL list property of a window (32-bit items); empty when it has none.
[[nodiscard]] std::vector<long> Cardinals(Display* dpy, Window w, const char* name);
// An ATOM or WINDOW list property (type `type`); empty when it has none.
[[nodiscard]] std::vector<unsigned long> IDs(Display* dpy, Window w, const char* name, Atom type);

// Whether the server tells the process of a client (X-Resource).
[[nodiscard]] bool HasXRes(Display* dpy);
// The process of a window: the one the server knows for the client that
// made it (X-Resource, local clients), else the window's _NET_WM_PID; -1
// when neither is known.
[[nodiscard]] long WindowPID(Display* dpy, Window w, bool xres);

// The first window below `parent`, breadth first by level down to `depth`
// levels (a window manager puts a program's window inside frames of its
// own), for which `match` holds; 0 when none does. `match` may end the walk
// early by setting `stop`.
Window Search(Display* dpy, Window parent, int depth, const std::function<bool(Window w, bool& stop)>& match);

}  // namespace velm::platform::x11
