#include "app/ui.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app_icon.hpp"
#include "app/close_guard.hpp"
#include "app/entry.hpp"
#include "app/keep_awake.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/appui/appui.hpp"
#include "internal/core/core.hpp"
#include "platform/browser_opener.hpp"
#include "platform/close_intercept.hpp"
#include "platform/power_inhibitor.hpp"
#include "platform/prompter.hpp"
#include "platform/single_instance.hpp"
#include "platform/theme_source.hpp"
#include "platform/tray_icon.hpp"
#include "platform/window_host.hpp"
#include "platform/window_system.hpp"

namespace velm::app {

void OpenBrowser(const std::string& address) { (void)platform::DesktopBrowser().Open(address); }

ChromeDesktop DesktopChrome() {
  ChromeDesktop d;
  d.Start = [](const std::string& address) -> common::Result<std::unique_ptr<BrowserProcess>> {
    auto host = platform::WindowHost::Find();
    if (!host) return common::Fail(host.error());
    const std::string dir = AppDataDir();
    if (dir.empty()) return common::Fail("no folder for the browser's profile");
    return BrowserStarter(std::move(*host), dir + "/Chrome")(address);
  };
  d.ProcessWindow = ProcessWindow;
  d.FindAppWindow = FindAppWindow;
  d.SetWindowIcon = SetWindowIcon;
  d.BringToFront = BringToFront;
  d.Exists = [](uint64_t w) { return platform::DesktopWindows().Exists(w); };
  d.OpenBrowser = OpenBrowser;
  return d;
}

WindowOpener::~WindowOpener() { Close(); }

void WindowOpener::Close() {
  {
    std::lock_guard lock(window_.Mu);
    closed_ = true;
  }
  closing_.Set();
  tasks_.WaitBlocking();
}

void WindowOpener::Show(const std::string& address) {
  {
    std::unique_lock lock(window_.Mu);
    if (closed_) return;
    if (window_.Open) {
      const uint64_t known = window_.Handle;
      lock.unlock();
      // The start that runs may be one whose window has just gone, its
      // browser ending.
      const bool gone = known != 0 && desktop_.Exists && !desktop_.Exists(known);
      uint64_t w = gone ? 0 : known;
      if (w == 0) w = desktop_.FindAppWindow();
      if (w != 0) {
        desktop_.BringToFront(w);
        return;
      }
      if (!gone) return;
      lock.lock();
      if (closed_) return;
      if (window_.Open) {
        again_ = address;
        return;
      }
    }
    window_.Open = true;
    // Counted with the check of closed_: Close either refuses this start or
    // waits for it.
    tasks_.Add();
  }
  // A window of an earlier start (a browser left running) is the app
  // window too.
  if (const uint64_t w = desktop_.FindAppWindow(); w != 0) {
    {
      std::lock_guard lock(window_.Mu);
      window_.Open = false;
    }
    tasks_.Done();
    desktop_.BringToFront(w);
    return;
  }
  common::asio::co_spawn(strand_, run(address), [this](const std::exception_ptr&) { tasks_.Done(); });
}

common::Task<void> WindowOpener::run(std::string address) {
  using namespace boost::asio::experimental::awaitable_operators;
  while (true) {
    // Close cancels the start: its browser, which the task owns, goes with
    // it (the process's own end would kill it anyway).
    (void)co_await (RunChrome(window_, desktop_, clock_, address) || closing_.Wait());
    std::lock_guard lock(window_.Mu);
    if (closed_) co_return;
    address = std::exchange(again_, std::string());
    // Another Show may have started a window meanwhile.
    if (address.empty() || window_.Open) co_return;
    window_.Open = true;
  }
}

void RunUI(core::Core& core) {
  const std::string url = core.DashboardURL();
  const std::string window_url = url.empty() ? std::string() : url + std::string(kAppWindowQuery);
  // Without a desktop there is no window to show, and a default browser
  // would be a text one in the server's terminal.
  const bool desktop = platform::DesktopWindows().Available();

  common::Signal stop;
  std::atomic<bool> shutdown{false};
  const auto do_quit = [&] {
    shutdown.store(true);
    stop.Set();
  };

  // "tray" is read once: the icon is there for the whole run or not at all.
  const bool tray_on = core.TrayEnabled();
  const auto tray = platform::NewTrayIcon(kAppTitle);
  std::atomic<bool> tray_ready{false};
  const auto tray_icon = [&] {
    if (auto pictures = DecodeIcon(ChosenIcon())) tray->SetIcon(*pictures);
  };

  AppWindow window;
  const ChromeDesktop chrome = DesktopChrome();
  const IconWatch icons{[&] { return core.AppIcon(); }, [] { return platform::DesktopTheme().Light(); },
                        [&] {
                          if (tray_ready.load()) tray_icon();
                          uint64_t w = 0;
                          {
                            std::lock_guard lock(window.Mu);
                            w = window.Handle;
                          }
                          if (w != 0) SetWindowIcon(w);
                        },
                        // The browser gives its window an icon of its own
                        // (its page's) once it has loaded: ours again.
                        [&] {
                          uint64_t w = 0;
                          {
                            std::lock_guard lock(window.Mu);
                            w = window.Handle;
                          }
                          if (w != 0 && !WindowHasIcon(w)) SetWindowIcon(w);
                        }};
  const KeepAwakeSource awake{[&] { return core.PreventSleep(); }, [&] { return core.OnlineStreams(); },
                              [&](std::string_view line) { core.Log(logger::Level::Info, "%s", line); }};
  const auto power = platform::NewPowerInhibitor("VELM Live");
  // The shell's tasks (the window, the icon watcher, keep-awake); stopped
  // before what they use goes.
  common::Runtime rt(1);
  ChooseIcon(icons);
  auto watching = common::asio::co_spawn(rt.MakeStrand(), WatchAppIcon(icons, common::SteadyClock(), stop),
                                         common::asio::use_future);
  WindowOpener opener(window, chrome, common::SteadyClock(), rt.MakeStrand());

  // The close guard: the window's close box and Alt+F4 ask first; a window
  // that went by other means asks what now.
  platform::Prompter& prompter = platform::DesktopPrompter();
  std::unique_ptr<platform::CloseIntercept> intercept;
  GuardDesktop guarded;
  guarded.FindAppWindow = FindAppWindow;
  // A window whose grabs are in place exists until the interception sees
  // it destroyed: no request to the X server every look.
  guarded.Exists = [&intercept](uint64_t w) {
    return (intercept && intercept->Watching(w)) || platform::DesktopWindows().Exists(w);
  };
  guarded.Close = [](uint64_t w) { (void)platform::DesktopWindows().Close(w); };
  guarded.AskBeforeClose = [&prompter](bool tray) { return AskBeforeClose(prompter, tray); };
  guarded.Tracking = [&intercept](uint64_t w) {
    if (intercept) intercept->Watch(w);
  };
  CloseGuard guard(window, tray_on, do_quit, std::move(guarded), appui::Process(), common::SteadyClock(),
                   rt.MakeStrand());
  guard.SetOnGone([&] {
    if (shutdown.load() || guard.TakeAllowed()) return;
    switch (AskOnClose(prompter, tray_on)) {
      case CloseChoice::Quit: do_quit(); break;
      case CloseChoice::None:  // Reopen
        if (!shutdown.load() && !window_url.empty()) opener.Show(window_url);
        break;
      case CloseChoice::Background: break;
    }
  });
  std::future<void> tracking;
  if (desktop) {
    intercept = platform::InterceptClose({[&guard](bool press, int x, int y, const platform::WindowFrame& f) {
                                            const bool on_box = OnCloseBox(f.Right, f.Top, f.Dpi, x, y);
                                            return press ? guard.Pressed(on_box) : guard.Released(on_box);
                                          },
                                          [&guard] {
                                            guard.AskSoon();
                                            return true;
                                          }});
    tracking = common::asio::co_spawn(rt.MakeStrand(), guard.Track(stop), common::asio::use_future);
  }
  if (desktop && !StartedInBackground() && !url.empty()) {
    if (core.DashboardWindow()) {
      opener.Show(window_url);
    } else if (core.DashboardOpenBrowser()) {
      OpenBrowser(url);
    }
  }
  // A second start always gets the app window, whatever the window setting.
  auto requests = platform::ShowRequests::Listen(kInstanceName, [&] {
    if (desktop && !window_url.empty() && !shutdown.load()) opener.Show(window_url);
  });
  auto keeping = common::asio::co_spawn(rt.MakeStrand(), KeepAwake(awake, *power, common::SteadyClock(), stop),
                                        common::asio::use_future);

  std::thread ended([&] {
    core.Wait();
    do_quit();
  });
  if (tray_on) {
    // The tray's actions run on this thread and only start things.
    const auto open = [&] {
      if (url.empty() || !desktop) return;
      if (core.DashboardWindow()) {
        if (!shutdown.load()) opener.Show(window_url);
      } else {
        OpenBrowser(url);
      }
    };
    const auto ready = [&] {
      tray_icon();
      tray_ready.store(true);
      tray->SetTooltip(kAppTitle);
      tray->SetActivate(open);
      const int window_item = tray->AddItem("Open VELM Live", "Open the app window", open);
      const int browser_item =
          tray->AddItem("Open in browser", "Open the dashboard in the browser", [&] { OpenBrowser(url); });
      if (url.empty()) {
        tray->Disable(window_item);
        tray->Disable(browser_item);
      }
      tray->AddSeparator();
      tray->AddItem("Quit", "Stop VELM Live", do_quit);
    };
    std::thread quitter([&] {
      stop.WaitBlocking();
      tray->Quit();
    });
    // Without a session bus there is no tray: the stop signal alone ends
    // the shell.
    if (!tray->Run(ready)) stop.WaitBlocking();
    quitter.join();
  } else {
    stop.WaitBlocking();
  }
  core.Close();
  ended.join();
  requests.reset();
  // Keep-awake gives its lock back on the stop signal.
  keeping.wait();
  watching.wait();
  if (tracking.valid()) tracking.wait();
  // A box still open is closed unanswered: the program is ending.
  platform::CancelPrompts();
  guard.Close();
  // The window task may wait for a browser that is still ending (its
  // window closed just before the stop): that wait would complete on the
  // strand after the runtime has gone.
  opener.Close();
  intercept.reset();
  rt.Stop();
}

}  // namespace velm::app
