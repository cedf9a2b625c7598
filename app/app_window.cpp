/*
 * Runs the dashboard's browser window from start to close and supplies the desktop calls and the
 * data folder this needs. RunChrome starts a browser, polls for its window by process, and judges
 * by the running time whether the operator closed it or another process took it over. In the
 * second case it polls by title, then tries again, and ends with the default browser. Its findings
 * go into the shared AppWindow under Mu, which is not held across a wait.
 */
#include "app/app_window.hpp"

#include <cstdlib>
#include <filesystem>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/sync.hpp"
#include "platform/single_instance.hpp"
#include "platform/window_system.hpp"

namespace velm::app {

namespace {

// Owns the process group for as long as RunChrome holds the browser; how the process ended is
// dropped, since RunChrome goes by the running time alone.
class hostedBrowser final : public BrowserProcess {
 public:
  explicit hostedBrowser(std::unique_ptr<platform::ProcessGroup> group) : group_(std::move(group)) {}
  int Pid() const override { return group_->Pid(); }
  common::Task<void> Wait() override { (void)co_await group_->Wait(); }

 private:
  std::unique_ptr<platform::ProcessGroup> group_;
};

}  // namespace

uint64_t FindAppWindow() { return platform::DesktopWindows().FindByTitle(kAppTitle, kTitleWindowsMax); }

uint64_t ProcessWindow(int pid) { return platform::DesktopWindows().ProcessWindow(pid); }

void BringToFront(uint64_t window) { (void)platform::DesktopWindows().BringToFront(window); }

std::string AppDataDir() {
  std::string base;
  // A relative path is passed over like an unset one, here and for HOME: "relative" with
  // HOME=/home/u gives /home/u/.cache.
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::string(home) + "/.cache";
  } else if (auto private_folder = platform::UserRuntimeFolder()) {
    // Not the shared temporary folder: another user could have made the
    // folder there first, and with it the browser's profile.
    base = *private_folder;
  } else {
    return "";
  }
  const std::string dir = base + "/VELM Live";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "";
  // Set explicitly because the umask can narrow the mode at creation, and a folder that already
  // existed keeps its old one.
  std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  return dir;
}

std::function<common::Result<std::unique_ptr<BrowserProcess>>(const std::string& address)> BrowserStarter(
    platform::WindowHost host, std::string profile) {
  // RunChrome may call the starter once per attempt, so the host and profile are kept in it and
  // not moved out.
  return [host = std::move(host),
          profile = std::move(profile)](const std::string& address) -> common::Result<std::unique_ptr<BrowserProcess>> {
    auto group = host.Open(address, profile);
    if (!group) return common::Fail(group.error());
    return std::unique_ptr<BrowserProcess>(std::make_unique<hostedBrowser>(std::move(*group)));
  };
}

common::Task<void> RunChrome(AppWindow& window, const ChromeDesktop& desktop, common::Clock& clock,
                             std::string address) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A destructor covers each co_return, an exception and a task destroyed while it waits, so no
  // stale handle outlives the run.
  struct clearOnExit {
    AppWindow& w;
    ~clearOnExit() {
      std::lock_guard lock(w.Mu);
      w.Open = false;
      w.Handle = 0;
    }
  } clear{window};
  const auto ex = co_await common::asio::this_coro::executor;
  for (int attempt = 0; attempt < kBrowserAttempts; attempt++) {
    auto started = desktop.Start(address);
    if (!started) {
      desktop.OpenBrowser(address);
      co_return;
    }
    std::unique_ptr<BrowserProcess> browser = std::move(*started);
    const auto start = clock.Now();
    {
      // The new process's window, looked for while it runs; the timer stays
      // stopped once it is found or the looks are used up.
      common::Timer look(ex, clock);
      int looks = 0;
      look.Reset(kWindowLookEvery);
      while (true) {
        // When the timer wins, the wait for the browser is cancelled and begun anew on the next
        // turn, which BrowserProcess::Wait has to allow. With the timer no longer reset, only the
        // browser's end leads on.
        auto which = co_await (browser->Wait() || look.Wait());
        if (which.index() == 0) break;
        looks++;
        if (const uint64_t w = desktop.ProcessWindow(browser->Pid()); w != 0) {
          // Done before Mu is taken, so other users of the window's state do not wait for the
          // desktop.
          desktop.SetWindowIcon(w);
          std::lock_guard lock(window.Mu);
          window.Handle = w;
        } else if (looks < kProcessWindowLooks) {
          look.Reset(kWindowLookEvery);
        }
      }
    }
    // Counts from the start, whether or not a window was found: an end after 2.9 s goes on to the
    // look by title, one after 3 s finishes.
    if (clock.Now() - start >= kBrowserClosedAfter) co_return;
    // Ended at once: another process of the same profile took the window
    // over, and shows it under the window's title.
    common::Timer pause(ex, clock);
    // Each look follows a pause, so the first comes 200 ms after the browser's end and the last
    // after 5 s.
    for (int i = 0; i < kTitleWindowLooks; i++) {
      pause.Reset(kWindowLookEvery);
      co_await pause.Wait();
      if (const uint64_t w = desktop.FindAppWindow(); w != 0) {
        desktop.SetWindowIcon(w);
        desktop.BringToFront(w);
        co_return;
      }
    }
    // Also runs after the last attempt: three browsers that each end after 0.1 s take 3 x (0.1 + 5
    // + 1) = 18.3 s to reach the default browser.
    pause.Reset(kBrowserPause);
    co_await pause.Wait();
  }
  desktop.OpenBrowser(address);
}

}  // namespace velm::app
