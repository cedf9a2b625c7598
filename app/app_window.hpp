// The app window: the dashboard in a browser window of its own, a
// Chromium-based browser in app mode. RunChrome starts the browser, finds its
// window, and watches it until the operator closes it; when the browser
// shows no window it falls back to the default browser.
//
//   common::asio::co_spawn(strand, RunChrome(window, desktop, clock, url + "?app=1"), common::asio::detached);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "platform/window_host.hpp"

namespace velm::app {

// The window's state, shared by whoever shows, guards and decorates it.
struct AppWindow {
  std::mutex Mu;
  uint64_t Handle = 0;  // the window once found; 0: none known
  bool Open = false;    // a window started by this process is running or starting
};

// A started browser, as RunChrome watches it.
class BrowserProcess {
 public:
  virtual ~BrowserProcess() = default;
  [[nodiscard]] virtual int Pid() const = 0;
  // Completes once the process has ended. A wait that was cancelled may be
  // awaited again.
  virtual common::Task<void> Wait() = 0;
};

// What RunChrome does on the desktop. Each is called on RunChrome's strand.
struct ChromeDesktop {
  // Starts the browser on `address`; an error: it cannot run.
  std::function<common::Result<std::unique_ptr<BrowserProcess>>(const std::string& address)> Start;
  // The visible top-level window of a process, 0 when it has none.
  std::function<uint64_t(int pid)> ProcessWindow;
  // A visible window titled "VELM Live", 0 when there is none.
  std::function<uint64_t()> FindAppWindow;
  std::function<void(uint64_t window)> SetWindowIcon;
  std::function<void(uint64_t window)> BringToFront;
  // Whether a window still exists; none: every window is taken to.
  std::function<bool(uint64_t window)> Exists;
  // The default browser.
  std::function<void(const std::string& address)> OpenBrowser;
};

inline constexpr int kBrowserAttempts = 3;
inline constexpr std::chrono::milliseconds kWindowLookEvery{200};
inline constexpr int kProcessWindowLooks = 50;  // 10 s for the new process's window
inline constexpr int kTitleWindowLooks = 25;    // 5 s for a window handed to another process
// A browser that ran this long had shown its window: the operator closed it.
inline constexpr std::chrono::seconds kBrowserClosedAfter{3};
inline constexpr std::chrono::seconds kBrowserPause{1};

// The app window's title; a look by title sees at most kTitleWindowsMax
// windows of it.
inline constexpr std::string_view kAppTitle = "VELM Live";
inline constexpr int kTitleWindowsMax = 50;

// A shown window titled kAppTitle, prompt windows (message boxes, dialogs)
// skipped; 0 when there is none (or no desktop).
[[nodiscard]] uint64_t FindAppWindow();
// The shown top-level window of process `pid` that is transient for no
// other; 0 when it has none.
[[nodiscard]] uint64_t ProcessWindow(int pid);
// Restores `window` when it is minimised and makes it the active window.
void BringToFront(uint64_t window);

// The program's folder of per-user data (the browser's profile, the icon
// files): "VELM Live" in the user's cache folder ($XDG_CACHE_HOME, else
// ~/.cache), else in the user's private runtime folder; created (mode 0755)
// on every call. "" when no folder can be had.
[[nodiscard]] std::string AppDataDir();

// Starts `host`'s browser with its profile in the folder `profile`.
[[nodiscard]] std::function<common::Result<std::unique_ptr<BrowserProcess>>(const std::string& address)> BrowserStarter(
    platform::WindowHost host, std::string profile);

// Runs the browser on `address` until its window is closed. Up to
// kBrowserAttempts times: start it (when it cannot start, the default browser
// and done); look for its window every kWindowLookEvery while it runs (the
// icon set and the handle kept once found); when it ran kBrowserClosedAfter
// or more, done; else another browser process of the same profile took the
// window over: look for it by title for kTitleWindowLooks times (found: its
// icon, to the front, done), then pause kBrowserPause. No window after the
// attempts: the default browser. On every way out `window` is cleared.
// Timers on `clock`; from a strand.
common::Task<void> RunChrome(AppWindow& window, const ChromeDesktop& desktop, common::Clock& clock,
                             std::string address);

}  // namespace velm::app
