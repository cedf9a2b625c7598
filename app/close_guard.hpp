// The close guard: a click in the app window's close box or Alt+F4 on it
// does not close the window (and with it stop feeds, recordings and NDI by
// accident). The guard asks first: the web app in the window through the
// close bridge, and when the web app does not acknowledge within
// kAskWebAppFor, a message box of its own. It also watches whether the
// window still exists and tells the app shell when it went by other means.
//
//   CloseGuard guard(window, tray, doQuit, GuardDesktop(), appui::Process(), clock, strand);
//   guard.SetOnGone([&] { closedWindowAction(); });
//   co_spawn(strand, guard.Track(stop), detached);
//   platform::DesktopWindows().Intercept(...);   // the close box's clicks reach guard.Ask()
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/app_window.hpp"
#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/sync.hpp"

namespace velm::appui {
class Bridge;
}
namespace velm::platform {
class Prompter;
}

namespace velm::app {

// What the operator chose. None also stands for "Reopen" of AskOnClose.
enum class CloseChoice { Background = 0, Quit = 1, None = 2 };

// The web app's time to acknowledge a close request.
inline constexpr std::chrono::milliseconds kAskWebAppFor{1200};
inline constexpr std::chrono::milliseconds kTrackEvery{300};

// The close box: dpi·46/96 by dpi·32/96 pixels (integer division) in the
// top right corner of the window's rectangle; dpi 0 counts as 96.
struct CloseBoxSize {
  int Width = 0;
  int Height = 0;
};
[[nodiscard]] CloseBoxSize CloseBoxFor(int dpi);
// Whether screen point (x, y) is in the close box of the window whose
// rectangle (frame included) has its top right corner at (right, top):
// right − width ≤ x < right and top ≤ y < top + height.
[[nodiscard]] bool OnCloseBox(int right, int top, int dpi, int x, int y);

// Message box flags and button ids as the system's message boxes have them.
inline constexpr uint32_t kBoxOkCancel = 0x1;
inline constexpr uint32_t kBoxYesNoCancel = 0x3;
inline constexpr uint32_t kBoxYesNo = 0x4;
inline constexpr uint32_t kBoxQuestion = 0x20;
inline constexpr uint32_t kBoxTopmost = 0x40000;

// A box titled "VELM Live" with the buttons of `flags` (OK/Cancel,
// Yes/No/Cancel or Yes/No), each labelled from `labels` by its id where
// given; the id of the button chosen, Cancel when the box was closed. One
// such box at a time in the process: a second waits for the first.
int MessageBoxLabels(platform::Prompter& prompter, std::string_view text, uint32_t flags,
                     const std::map<int, std::string>& labels);

// The guard's own question, before the window closes.
[[nodiscard]] CloseChoice AskBeforeClose(platform::Prompter& prompter, bool tray);
// The question once the window has gone by other means: Background is
// "Keep running", Quit "Quit", None "Reopen".
[[nodiscard]] CloseChoice AskOnClose(platform::Prompter& prompter, bool tray);

// What the guard does on the desktop.
struct GuardDesktop {
  // A window titled "VELM Live", 0 when there is none.
  std::function<uint64_t()> FindAppWindow;
  // Whether `window` still exists.
  std::function<bool(uint64_t window)> Exists;
  // Asks `window` to close, as its close box would.
  std::function<void(uint64_t window)> Close;
  // The native question (AskBeforeClose); it blocks until answered.
  std::function<CloseChoice(bool tray)> AskBeforeClose;
  // The window tracked from now on (0: none), for the interception of its
  // close; may be empty.
  std::function<void(uint64_t window)> Tracking;
};

class CloseGuard {
 public:
  // Registers with `bridge` (its tray flag and the answer handler). The
  // guard's tasks run on `strand`, their timers on `clock`; everything
  // given outlives the guard, and the strand's context is stopped before
  // the guard goes.
  CloseGuard(AppWindow& window, bool tray, std::function<void()> do_quit, GuardDesktop desktop, appui::Bridge& bridge,
             common::Clock& clock, common::Strand strand);
  ~CloseGuard();  // after Close
  CloseGuard(const CloseGuard&) = delete;
  CloseGuard& operator=(const CloseGuard&) = delete;

  // A close of the tracked window was intercepted (its close box, Alt+F4):
  // asks in a task of its own and returns at once. While a request is open
  // further calls are dropped. Any thread.
  void Ask();
  // Ask, from the thread that intercepts input: posted to the guard's
  // strand, so that this thread never waits for the guard's lock.
  void AskSoon();
  // The web app's answer to request `seq` (the bridge's handler): "ack"
  // keeps the request open without a time limit; "quit", "background" and
  // any other text ("cancel") end it, the first two applying their choice.
  // Answers for another request are ignored.
  void OnChoice(int64_t seq, const std::string& answer);

  // Ends the guard's waits and waits for its tasks; a box of the guard's
  // that is still open stays, its answer dropped. Any thread off the
  // strand's pool.
  void Close();

  // The tracked window, 0 when none.
  [[nodiscard]] uint64_t Tracked() const { return tracked_.load(); }
  // Whether the guard itself closed the window; cleared by the call.
  bool TakeAllowed() { return allowed_.exchange(false); }
  // Run (in a task of its own) when the tracked window vanishes.
  void SetOnGone(std::function<void()> on_gone);

  // The close box's press and release on screen point (x, y), from the
  // window system's interception: true when the event is swallowed. A
  // press on the box is swallowed; the release after it is swallowed
  // wherever it is, and asks (AskSoon) when it is on the box. `on_box`
  // tells whether the point is on the tracked window's close box. Atomic
  // steps only: for the thread that intercepts input.
  bool Pressed(bool on_box);
  bool Released(bool on_box);

  // At once and then every kTrackEvery until `stop`: a tracked window that
  // no longer exists is forgotten (and the gone action runs); without one,
  // the window of `window` or else the one found by title is tracked.
  common::Task<void> Track(common::Signal& stop);

 private:
  common::Task<void> ask(int64_t seq);
  void apply(CloseChoice choice);
  void closeWindow();

  AppWindow& window_;
  const bool tray_;
  const std::function<void()> doQuit_;
  const GuardDesktop desktop_;
  appui::Bridge& bridge_;
  common::Clock& clock_;
  common::Strand strand_;
  common::Signal closing_;
  common::WaitGroup tasks_;  // the asks and the gone actions
  std::atomic<uint64_t> tracked_{0};
  std::atomic<bool> pressed_{false};
  std::atomic<bool> allowed_{false};
  std::mutex goneMu_;
  std::function<void()> onGone_;
  std::mutex mu_;  // guards what follows; never held over a wait or a prompt
  int64_t pending_ = 0;
  bool answered_ = false;
};

}  // namespace velm::app
