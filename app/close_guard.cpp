/*
 * Puts a question between a click on the window's close box and the close itself, then carries out
 * the answer. A swallowed press and release, or a direct call of Ask, opens a numbered request on
 * the bridge; the coroutine ask gives the web app its time and then falls back to a native box.
 * Both ways of answering meet at pending_: whichever resets it to 0 under mu_ goes on to apply,
 * and the other finds its number gone. Track runs beside this and maintains tracked_, without
 * which a choice closes no window. Close has to come before the destructor, since running tasks
 * use the guard's members.
 */
#include "app/close_guard.hpp"

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/blocking.hpp"
#include "internal/appui/appui.hpp"
#include "platform/prompter.hpp"

namespace velm::app {

namespace {

constexpr int kStandardDpi = 96;
constexpr int kBoxWidth = 46;
constexpr int kBoxHeight = 32;

constexpr std::string_view kBeforeCloseTray =
    "Close VELM Live?\n\nKeep running: the window closes, VELM Live stays in the tray, feeds, recordings and NDI keep "
    "working.\nQuit: stop VELM Live completely.";
constexpr std::string_view kBeforeClose = "Close VELM Live?\n\nFeeds, recordings and NDI stop.";
constexpr std::string_view kOnCloseTray =
    "The window of VELM Live is closed.\n\nKeep running: VELM Live stays in the tray, feeds, recordings and NDI keep "
    "working.\nQuit: stop VELM Live completely.\nReopen: bring the window back.";
constexpr std::string_view kOnClose =
    "The window of VELM Live is closed.\n\nQuit: stop VELM Live (feeds, recordings and NDI stop).\nReopen: bring the "
    "window back.";

// One relabelled box at a time in the process.
std::mutex boxMu;

}  // namespace

CloseBoxSize CloseBoxFor(int dpi) {
  if (dpi <= 0) dpi = kStandardDpi;
  // Multiplies before dividing, or the scale would be lost: 120 dpi gives 120 * 46 / 96 = 57,
  // while 120 / 96 * 46 would stay at 46.
  return CloseBoxSize{dpi * kBoxWidth / kStandardDpi, dpi * kBoxHeight / kStandardDpi};
}

bool OnCloseBox(int right, int top, int dpi, int x, int y) {
  const CloseBoxSize box = CloseBoxFor(dpi);
  // Left and top edges count, right and bottom do not: with the corner at (1000, 100) and 96 dpi,
  // x runs from 954 to 999 and y from 100 to 131.
  return right - box.Width <= x && x < right && top <= y && y < top + box.Height;
}

int MessageBoxLabels(platform::Prompter& prompter, std::string_view text, uint32_t flags,
                     const std::map<int, std::string>& labels) {
  std::vector<platform::PromptButton> buttons;
  const auto add = [&](int id, std::string_view standard) {
    const auto it = labels.find(id);
    buttons.push_back({id, it != labels.end() ? it->second : std::string(standard)});
  };
  // The low four bits choose the button set; the question and topmost bits lie above them and do
  // not reach the prompter. 0x40023 & 0xF is 3, so Yes, No and Cancel.
  switch (flags & 0xF) {
    case kBoxOkCancel:
      add(platform::kButtonOK, "OK");
      add(platform::kButtonCancel, "Cancel");
      break;
    case kBoxYesNoCancel:
      add(platform::kButtonYes, "Yes");
      add(platform::kButtonNo, "No");
      add(platform::kButtonCancel, "Cancel");
      break;
    case kBoxYesNo:
      add(platform::kButtonYes, "Yes");
      add(platform::kButtonNo, "No");
      break;
    default: add(platform::kButtonOK, "OK"); break;
  }
  std::lock_guard lock(boxMu);
  return prompter.Ask(kAppTitle, text, buttons);
}

CloseChoice AskBeforeClose(platform::Prompter& prompter, bool tray) {
  if (tray) {
    switch (MessageBoxLabels(
        prompter, kBeforeCloseTray, kBoxTopmost | kBoxQuestion | kBoxYesNoCancel,
        {{platform::kButtonYes, "Keep running"}, {platform::kButtonNo, "Quit"}, {platform::kButtonCancel, "Cancel"}})) {
      case platform::kButtonYes: return CloseChoice::Background;
      case platform::kButtonNo: return CloseChoice::Quit;
      default: return CloseChoice::None;
    }
  }
  // Without a tray there is no way to keep running, so two buttons are enough and OK carries
  // "Quit".
  const int id = MessageBoxLabels(prompter, kBeforeClose, kBoxTopmost | kBoxQuestion | kBoxOkCancel,
                                  {{platform::kButtonOK, "Quit"}, {platform::kButtonCancel, "Cancel"}});
  return id == platform::kButtonOK ? CloseChoice::Quit : CloseChoice::None;
}

CloseChoice AskOnClose(platform::Prompter& prompter, bool tray) {
  if (tray) {
    switch (MessageBoxLabels(
        prompter, kOnCloseTray, kBoxTopmost | kBoxQuestion | kBoxYesNoCancel,
        {{platform::kButtonYes, "Keep running"}, {platform::kButtonNo, "Quit"}, {platform::kButtonCancel, "Reopen"}})) {
      case platform::kButtonYes: return CloseChoice::Background;
      case platform::kButtonNo: return CloseChoice::Quit;
      default: return CloseChoice::None;
    }
  }
  // An id has a meaning only together with its button set: Yes is "Quit" here but "Keep running"
  // in the tray box above. Cancel, from a box that was closed, counts as None in both.
  const int id = MessageBoxLabels(prompter, kOnClose, kBoxTopmost | kBoxQuestion | kBoxYesNo,
                                  {{platform::kButtonYes, "Quit"}, {platform::kButtonNo, "Reopen"}});
  return id == platform::kButtonYes ? CloseChoice::Quit : CloseChoice::None;
}

CloseGuard::CloseGuard(AppWindow& window, bool tray, std::function<void()> do_quit, GuardDesktop desktop,
                       appui::Bridge& bridge, common::Clock& clock, common::Strand strand)
    : window_(window),
      tray_(tray),
      doQuit_(std::move(do_quit)),
      desktop_(std::move(desktop)),
      bridge_(bridge),
      clock_(clock),
      strand_(std::move(strand)) {
  bridge_.SetTray(tray_);
  bridge_.SetHandler([this](int64_t seq, std::string answer) { OnChoice(seq, answer); });
}

// The handler holds a bare pointer to the guard, so the bridge has to drop it before the members
// go.
CloseGuard::~CloseGuard() { bridge_.SetHandler(nullptr); }

void CloseGuard::SetOnGone(std::function<void()> on_gone) {
  std::lock_guard lock(goneMu_);
  onGone_ = std::move(on_gone);
}

void CloseGuard::Ask() {
  int64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    if (pending_ != 0 || closing_.IsSet()) return;  // a request is open: the click is dropped
    // Number and pending_ change under one lock, so an answer arriving on another thread waits in
    // OnChoice until the request is recorded.
    seq = bridge_.RequestClose();
    pending_ = seq;
    answered_ = false;
  }
  // Counted before the spawn, because the task may finish on another thread before co_spawn
  // returns. The completion handler also runs when ask throws, so the count comes back down either
  // way.
  tasks_.Add();
  common::asio::co_spawn(strand_, ask(seq), [this](const std::exception_ptr&) { tasks_.Done(); });
}

void CloseGuard::AskSoon() {
  common::asio::post(strand_, [this] { Ask(); });
}

void CloseGuard::Close() {
  // Set before the wait: it wakes an ask that is waiting for its timer or for an open box, which
  // could otherwise hold up WaitBlocking until the operator answers.
  closing_.Set();
  tasks_.WaitBlocking();
}

common::Task<void> CloseGuard::ask(int64_t seq) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto ex = co_await common::asio::this_coro::executor;
  common::Timer wait(ex, clock_);
  wait.Reset(kAskWebAppFor);
  co_await (wait.Wait() || closing_.Wait());
  if (closing_.IsSet()) co_return;
  {
    std::lock_guard lock(mu_);
    // Ends the coroutine in two cases: the request was settled, or it was acknowledged. After an
    // "ack" pending_ stays set, so the request remains open for OnChoice and no box appears.
    if (pending_ != seq || answered_) co_return;
  }
  // The box blocks until answered: on a thread of its own, which the guard
  // does not wait for once it closes (the program may end with the box
  // open).
  struct answer {
    common::Signal done;
    std::atomic<CloseChoice> choice{CloseChoice::None};
  };
  // Shared by the coroutine and the detached thread, as either may outlast the other. The thread
  // also gets copies of the prompt function and the tray flag, so it never touches the guard
  // itself.
  auto got = std::make_shared<answer>();
  std::thread([got, prompt = desktop_.AskBeforeClose, tray = tray_] {
    // The choice is stored before the signal, so whoever sees done set reads the final choice.
    got->choice.store(prompt(tray));
    got->done.Set();
  }).detach();
  co_await (got->done.Wait() || closing_.Wait());
  if (!got->done.IsSet()) co_return;
  const CloseChoice choice = got->choice.load();
  {
    std::lock_guard lock(mu_);
    if (pending_ != seq) co_return;  // the web app answered meanwhile
    pending_ = 0;
  }
  apply(choice);
}

void CloseGuard::OnChoice(int64_t seq, const std::string& answer) {
  CloseChoice choice = CloseChoice::None;
  {
    std::lock_guard lock(mu_);
    // The test for 0 matters when nothing is pending: an answer numbered 0 would otherwise match
    // the idle value and be applied.
    if (seq != pending_ || pending_ == 0) return;
    if (answer == "ack") {
      // Does not stop the timer; ask looks at this flag once its wait is over. An "ack" that comes
      // after the box has opened leaves the box up, and either side can still decide.
      answered_ = true;
      return;
    }
    pending_ = 0;
    if (answer == "quit") choice = CloseChoice::Quit;
    if (answer == "background") choice = CloseChoice::Background;
  }
  apply(choice);
}

void CloseGuard::apply(CloseChoice choice) {
  switch (choice) {
    case CloseChoice::Background: closeWindow(); break;
    case CloseChoice::Quit:
      closeWindow();
      doQuit_();
      break;
    case CloseChoice::None: break;
  }
}

void CloseGuard::closeWindow() {
  const uint64_t w = tracked_.load();
  // Leaves before allowed_ is raised: with no window to close, the flag would linger and make a
  // later close look like the guard's own.
  if (w == 0) return;
  // Raised before the close is requested, so that code reacting to that close can already find it
  // through TakeAllowed.
  allowed_.store(true);
  desktop_.Close(w);
}

bool CloseGuard::Pressed(bool on_box) {
  if (!on_box) return false;
  pressed_.store(true);
  return true;
}

bool CloseGuard::Released(bool on_box) {
  // Reads and clears in one step, so one press accounts for one release. A release with no
  // swallowed press before it is passed on, even on the box.
  if (!pressed_.exchange(false)) return false;
  if (on_box) AskSoon();
  return true;
}

// Not counted in tasks_: Close neither ends this loop nor waits for it, only `stop` does.
common::Task<void> CloseGuard::Track(common::Signal& stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto ex = co_await common::asio::this_coro::executor;
  common::Timer tick(ex, clock_);
  while (!stop.IsSet()) {
    if (const uint64_t w = tracked_.load(); w != 0) {
      if (!desktop_.Exists(w)) {
        // Forgotten before the gone action starts, so the action runs once per vanished window.
        // The search for another window begins with the next pass, one tick later.
        tracked_.store(0);
        if (desktop_.Tracking) desktop_.Tracking(0);
        std::function<void()> gone;
        {
          std::lock_guard lock(goneMu_);
          // Copied out so that goneMu_ is not held while the action runs, and a later SetOnGone
          // does not disturb it.
          gone = onGone_;
        }
        if (gone) {
          tasks_.Add();
          common::asio::co_spawn(
              strand_, [gone]() -> common::Task<void> { co_await common::OffPool(gone); },
              [this](const std::exception_ptr&) { tasks_.Done(); });
        }
      }
    } else {
      uint64_t found = 0;
      {
        std::lock_guard lock(window_.Mu);
        found = window_.Handle;
      }
      // The window state keeps the handle of a window that has gone until
      // its browser has ended: such a handle is not tracked again.
      if (found != 0 && !desktop_.Exists(found)) found = 0;
      // The search by title is only the fallback, for when the window state has no handle or one
      // whose window no longer exists.
      if (found == 0) found = desktop_.FindAppWindow();
      if (found != 0) {
        tracked_.store(found);
        if (desktop_.Tracking) desktop_.Tracking(found);
      }
    }
    // Armed anew after each pass, so the pause starts when the work is done and slow desktop calls
    // do not make ticks pile up.
    tick.Reset(kTrackEvery);
    co_await (tick.Wait() || stop.Wait());
  }
}

}  // namespace velm::app
