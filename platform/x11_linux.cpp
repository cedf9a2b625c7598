#include "platform/x11_linux.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/XRes.h>

#include <memory>

namespace velm::platform::x11 {

namespace {

// The error handler is process-wide: one call at a time.
std::mutex& xMutex() {
  static std::mutex m;
  return m;
}

// The displays with an ErrorTrap set up: the serial of the trap's first
// request, and whether an error for it or a later one came. The handler
// runs inside Xlib calls of any thread, some of them made under xMutex: the
// traps have a lock of their own.
struct trapped {
  Display* dpy;
  unsigned long first;
  bool failed;
};
std::mutex trapsMu;
std::vector<trapped>& traps() {
  static std::vector<trapped> t;
  return t;
}

int ignoreXError(Display* dpy, XErrorEvent* e) {
  std::lock_guard lock(trapsMu);
  for (auto& t : traps()) {
    if (t.dpy == dpy && e->serial >= t.first) t.failed = true;
  }
  return 0;
}

struct xFree {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};

// A list property of 32-bit items of type `type` (Xlib hands them as longs).
std::vector<unsigned long> items(Display* dpy, Window w, const char* name, Atom type) {
  const Atom prop = XInternAtom(dpy, name, True);
  if (prop == 0) return {};
  Atom got = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 4096, False, type, &got, &format, &count, &after, &data) != Success) {
    return {};
  }
  std::unique_ptr<unsigned char, xFree> owned(data);
  if (got != type || format != 32 || data == nullptr) return {};
  const auto* p = reinterpret_cast<const unsigned long*>(data);
  return {p, p + count};
}

}  // namespace

Connection::Connection() : lock_(xMutex()), previous_(XSetErrorHandler(ignoreXError)), dpy_(XOpenDisplay(nullptr)) {}

Connection::~Connection() {
  if (dpy_ != nullptr) XCloseDisplay(dpy_);
  XSetErrorHandler(previous_);
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), first_(NextRequest(dpy)) {
  std::lock_guard lock(trapsMu);
  traps().push_back({dpy_, first_, false});
}

ErrorTrap::~ErrorTrap() {
  std::lock_guard lock(trapsMu);
  auto& t = traps();
  for (auto it = t.begin(); it != t.end(); ++it) {
    if (it->dpy == dpy_) {
      t.erase(it);
      break;
    }
  }
}

bool ErrorTrap::Failed() {
  XSync(dpy_, False);
  std::lock_guard lock(trapsMu);
  for (const auto& t : traps()) {
    if (t.dpy == dpy_) return t.failed;
  }
  return false;
}

void QuietErrors() {
  std::lock_guard lock(xMutex());
  XSetErrorHandler(ignoreXError);
}

std::vector<long> Cardinals(Display* dpy, Window w, const char* name) {
  const auto got = items(dpy, w, name, XA_CARDINAL);
  std::vector<long> out;
  out.reserve(got.size());
  for (const unsigned long v : got) out.push_back(static_cast<long>(v));
  return out;
}

std::vector<unsigned long> IDs(Display* dpy, Window w, const char* name, Atom type) {
  return items(dpy, w, name, type);
}

bool HasXRes(Display* dpy) {
  int event_base = 0;
  int error_base = 0;
  return XResQueryExtension(dpy, &event_base, &error_base) != 0;
}

long WindowPID(Display* dpy, Window w, bool xres) {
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
  const auto pids = Cardinals(dpy, w, "_NET_WM_PID");
  return pids.empty() ? -1 : pids[0];
}

namespace {

Window searchLevel(Display* dpy, Window parent, int depth, const std::function<bool(Window, bool&)>& match,
                   bool& stop) {
  Window root = 0;
  Window up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(dpy, parent, &root, &up, &children, &count) == 0) return 0;
  std::unique_ptr<Window, xFree> owned(children);
  // XQueryTree lists bottom to top; the topmost window comes first here,
  // as the system's order of top-level windows has it.
  for (unsigned int i = count; i-- > 0;) {
    if (match(children[i], stop)) return children[i];
    if (stop) return 0;
  }
  if (depth <= 1) return 0;
  for (unsigned int i = count; i-- > 0;) {
    if (const Window w = searchLevel(dpy, children[i], depth - 1, match, stop)) return w;
    if (stop) return 0;
  }
  return 0;
}

}  // namespace

Window Search(Display* dpy, Window parent, int depth, const std::function<bool(Window w, bool& stop)>& match) {
  bool stop = false;
  return searchLevel(dpy, parent, depth, match, stop);
}

}  // namespace velm::platform::x11
