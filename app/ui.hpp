// The app shell of the server child: what the operator sees of a running
// server. RunUI opens the dashboard in the app window (or the default
// browser), brings the window forward when a second start asks, and keeps
// the process until the operator quits or the core ends.
//
//   auto started = core::Core::New(args, std::move(options));
//   RunUI(*started.Instance);   // returns once the core has closed
//
// Without a desktop (no reachable X server) nothing opens: the server runs
// until the core ends.
#pragma once

#include <string>

#include "app/app_window.hpp"
#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/sync.hpp"

namespace velm::core {
class Core;
}

namespace velm::app {

// What the web app is told when it runs in the app window.
inline constexpr std::string_view kAppWindowQuery = "?app=1";

// The default browser on `address`; nothing when it cannot start.
void OpenBrowser(const std::string& address);

// The desktop of this computer for RunChrome: Chrome or Chromium from PATH
// with its profile in the "Chrome" folder of the per-user data folder, the
// desktop's windows, the default browser.
[[nodiscard]] ChromeDesktop DesktopChrome();

// Opens the app window, or brings it forward when it is open. One window
// start runs at a time; further Show calls only bring the window forward.
class WindowOpener {
 public:
  // The window task runs on `strand`, its timers on `clock`; `window`,
  // `desktop` and `clock` outlive the opener, and Close comes before the
  // strand's context stops.
  WindowOpener(AppWindow& window, const ChromeDesktop& desktop, common::Clock& clock, common::Strand strand)
      : window_(window), desktop_(desktop), clock_(clock), strand_(std::move(strand)) {}
  ~WindowOpener();  // after Close
  WindowOpener(const WindowOpener&) = delete;
  WindowOpener& operator=(const WindowOpener&) = delete;

  // Returns at once. Any thread. A window started by this process that
  // runs or starts is brought forward (looked for by title while its
  // handle is unknown); else a window of the title left by an earlier start
  // is brought forward; else RunChrome starts on `address`. When the
  // window of a running start was found and has gone since (its browser is
  // ending), the window starts again once that start is over.
  void Show(const std::string& address);

  // Ends the window task and waits for it: a browser still running (or
  // still ending, its window closed) is killed, so that nothing of the task
  // waits on once its context has stopped. Show does nothing from then on.
  // Any thread off the strand's pool.
  void Close();

 private:
  common::Task<void> run(std::string address);

  AppWindow& window_;
  const ChromeDesktop& desktop_;
  common::Clock& clock_;
  common::Strand strand_;
  std::string again_;  // under window_.Mu: the address to start again on, "" for none
  bool closed_ = false;  // under window_.Mu: Close has come
  common::Signal closing_;
  common::WaitGroup tasks_;  // the window task
};

// Blocks until the app shell has quit and `core` has closed.
void RunUI(core::Core& core);

}  // namespace velm::app
