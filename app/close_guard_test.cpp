#include "app/close_guard.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>

#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "internal/appui/appui.hpp"
#include "platform/prompter.hpp"

namespace velm::app {
namespace {

using namespace std::chrono_literals;
using common::testing::Collected;
using common::testing::Eventually;

TEST(CloseBox, SizeAndPlaceByDpi) {
  struct {
    int dpi, width, height;
  } const cases[] = {{96, 46, 32}, {120, 57, 40}, {144, 69, 48}, {0, 46, 32}};
  for (const auto& c : cases) {
    const CloseBoxSize box = CloseBoxFor(c.dpi);
    EXPECT_EQ(box.Width, c.width) << c.dpi;
    EXPECT_EQ(box.Height, c.height) << c.dpi;
  }
  // A window whose frame's top right corner is at (1000, 100), at 96 dpi.
  struct {
    int x, y;
    bool on;
  } const points[] = {{954, 100, true},   {999, 131, true}, {953, 100, false},
                      {1000, 100, false}, {970, 99, false}, {970, 132, false}};
  for (const auto& p : points) EXPECT_EQ(OnCloseBox(1000, 100, 96, p.x, p.y), p.on) << p.x << "," << p.y;
}

// A prompter that notes each box and answers with the next id the test
// gives, waiting for it.
class FakePrompter final : public platform::Prompter {
 public:
  int Ask(std::string_view title, std::string_view text, const std::vector<platform::PromptButton>& buttons) override {
    std::string shown = std::string(title) + "|" + std::string(text) + "|";
    for (const auto& b : buttons) shown += std::to_string(b.Id) + ":" + b.Label + ";";
    boxes.Add(shown);
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !answers_.empty(); });
    const int id = answers_.front();
    answers_.pop_front();
    return id;
  }
  void Answer(int id) {
    std::lock_guard lock(mu_);
    answers_.push_back(id);
    ready_.notify_all();
  }

  Collected<std::string> boxes;

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<int> answers_;
};

TEST(ClosePrompts, TextsLabelsAndChoices) {
  const std::string before_tray =
      "VELM Live|Close VELM Live?\n\nKeep running: the window closes, VELM Live stays in the tray, feeds, recordings "
      "and NDI keep working.\nQuit: stop VELM Live completely.|6:Keep running;7:Quit;2:Cancel;";
  const std::string before = "VELM Live|Close VELM Live?\n\nFeeds, recordings and NDI stop.|1:Quit;2:Cancel;";
  const std::string on_tray =
      "VELM Live|The window of VELM Live is closed.\n\nKeep running: VELM Live stays in the tray, feeds, recordings "
      "and NDI keep working.\nQuit: stop VELM Live completely.\nReopen: bring the window back.|6:Keep "
      "running;7:Quit;2:Reopen;";
  const std::string on =
      "VELM Live|The window of VELM Live is closed.\n\nQuit: stop VELM Live (feeds, recordings and NDI "
      "stop).\nReopen: bring the window back.|6:Quit;7:Reopen;";
  struct {
    bool on_close, tray;
    int id;
    CloseChoice choice;
    const std::string& box;
  } const cases[] = {
      {false, true, 6, CloseChoice::Background, before_tray},
      {false, true, 7, CloseChoice::Quit, before_tray},
      {false, true, 2, CloseChoice::None, before_tray},
      {false, false, 1, CloseChoice::Quit, before},
      {false, false, 2, CloseChoice::None, before},
      {true, true, 6, CloseChoice::Background, on_tray},
      {true, true, 7, CloseChoice::Quit, on_tray},
      {true, true, 2, CloseChoice::None, on_tray},
      {true, false, 6, CloseChoice::Quit, on},
      {true, false, 7, CloseChoice::None, on},
      {true, false, 2, CloseChoice::None, on},
  };
  for (const auto& c : cases) {
    FakePrompter prompter;
    prompter.Answer(c.id);
    const CloseChoice got = c.on_close ? AskOnClose(prompter, c.tray) : AskBeforeClose(prompter, c.tray);
    EXPECT_EQ(got, c.choice) << c.on_close << c.tray << c.id;
    EXPECT_EQ(prompter.boxes.WaitFor(1).at(0), c.box);
  }
}

class CloseGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(window_.Mu);
      window_.Handle = 42;
    }
    start(true);
  }
  void TearDown() override {
    stop_.Set();
    if (tracking_.valid()) tracking_.wait();
    // A prompt still open is answered, so that its task can end.
    prompter_.Answer(platform::kButtonCancel);
    if (guard_) guard_->Close();
    rt_.Stop();
  }

  void start(bool tray) {
    GuardDesktop d;
    d.FindAppWindow = [] { return uint64_t{0}; };
    d.Exists = [this](uint64_t w) { return w == 42 && exists_.load(); };
    d.Close = [this](uint64_t w) { done_.Add("close " + std::to_string(w)); };
    // The box's thread is not waited for (the guard lets the program end
    // with a box open): it shares the prompter, which outlives the test.
    d.AskBeforeClose = [prompter = prompter_ptr_](bool tray_on) { return AskBeforeClose(*prompter, tray_on); };
    guard_.emplace(
        window_, tray, [this] { done_.Add("quit"); }, std::move(d), bridge_, clock_, rt_.MakeStrand());
    tracking_ = common::asio::co_spawn(rt_.MakeStrand(), guard_->Track(stop_), common::asio::use_future);
    ASSERT_TRUE(Eventually([&] { return guard_->Tracked() == 42; }));
  }

  // The guard's 1.2 s without an answer of the web app.
  void waitForTheWebApp() {
    // The tracking tick (300 ms) and the guard's wait: four ticks, and the
    // wait is over.
    for (int i = 0; i < 4; i++) {
      ASSERT_TRUE(clock_.AwaitArmed(2));
      clock_.Advance(kTrackEvery);
    }
  }

  common::Runtime rt_{2};
  common::ManualClock clock_;
  AppWindow window_;
  appui::Bridge bridge_;
  std::shared_ptr<FakePrompter> prompter_ptr_ = std::make_shared<FakePrompter>();
  FakePrompter& prompter_ = *prompter_ptr_;
  Collected<std::string> done_;
  std::atomic<bool> exists_{true};
  common::Signal stop_;
  std::optional<CloseGuard> guard_;
  std::future<void> tracking_;
};

TEST_F(CloseGuardTest, WithoutAnAnswerTheNativeBoxDecides) {
  EXPECT_EQ(bridge_.Current(), std::make_pair(int64_t{0}, true));
  guard_->Ask();
  guard_->Ask();  // pending: dropped
  EXPECT_EQ(bridge_.Current().first, 1);
  waitForTheWebApp();
  EXPECT_EQ(prompter_.boxes.WaitFor(1).size(), 1U);
  prompter_.Answer(platform::kButtonYes);  // Keep running
  EXPECT_EQ(done_.WaitFor(1), std::vector<std::string>{"close 42"});
  EXPECT_TRUE(guard_->TakeAllowed());
  EXPECT_FALSE(guard_->TakeAllowed());
  // The request is over: the next click asks again.
  guard_->Ask();
  EXPECT_EQ(bridge_.Current().first, 2);
}

TEST_F(CloseGuardTest, AnAcknowledgedRequestWaitsForItsAnswer) {
  guard_->Ask();
  bridge_.Choose(1, "ack");
  waitForTheWebApp();
  guard_->Ask();  // still pending
  EXPECT_EQ(bridge_.Current().first, 1);
  bridge_.Choose(0, "quit");  // an older number
  bridge_.Choose(2, "quit");
  bridge_.Choose(1, "background");
  EXPECT_EQ(done_.WaitFor(1), std::vector<std::string>{"close 42"});
  EXPECT_TRUE(prompter_.boxes.WaitFor(0).empty());
  // "cancel" ends a request and changes nothing.
  guard_->Ask();
  bridge_.Choose(2, "cancel");
  guard_->Ask();
  EXPECT_EQ(bridge_.Current().first, 3);
  EXPECT_EQ(done_.WaitFor(1).size(), 1U);
}

TEST_F(CloseGuardTest, TheWebAppsQuitWhileTheBoxIsOpenWins) {
  guard_->Ask();
  waitForTheWebApp();
  EXPECT_EQ(prompter_.boxes.WaitFor(1).size(), 1U);
  bridge_.Choose(1, "quit");
  EXPECT_EQ(done_.WaitFor(2), (std::vector<std::string>{"close 42", "quit"}));
  prompter_.Answer(platform::kButtonYes);  // dropped
  guard_->Ask();
  EXPECT_EQ(bridge_.Current().first, 2);
  EXPECT_EQ(done_.WaitFor(2).size(), 2U);
}

TEST_F(CloseGuardTest, PressAndReleaseOnTheBox) {
  // Press on the box, release elsewhere: both swallowed, nothing asked.
  EXPECT_TRUE(guard_->Pressed(true));
  EXPECT_TRUE(guard_->Released(false));
  EXPECT_EQ(bridge_.Current().first, 0);
  // Press elsewhere, release on the box: both passed on.
  EXPECT_FALSE(guard_->Pressed(false));
  EXPECT_FALSE(guard_->Released(true));
  EXPECT_EQ(bridge_.Current().first, 0);
  // A click on the box asks.
  EXPECT_TRUE(guard_->Pressed(true));
  EXPECT_TRUE(guard_->Released(true));
  EXPECT_TRUE(Eventually([&] { return bridge_.Current().first == 1; }));
}

TEST_F(CloseGuardTest, AWindowThatWentIsToldOnce) {
  Collected<int> gone;
  guard_->SetOnGone([&] { gone.Add(1); });
  // The window state still holds the handle (its browser is ending): it is
  // not tracked again.
  exists_.store(false);
  ASSERT_TRUE(clock_.AwaitArmed(1));
  clock_.Advance(kTrackEvery);
  EXPECT_EQ(gone.WaitFor(1).size(), 1U);
  ASSERT_TRUE(Eventually([&] { return guard_->Tracked() == 0; }));
  ASSERT_TRUE(clock_.AwaitArmed(1));
  clock_.Advance(kTrackEvery);
  ASSERT_TRUE(clock_.AwaitArmed(1));
  EXPECT_EQ(gone.WaitFor(1).size(), 1U);
  // Without a window a choice closes nothing.
  guard_->Ask();
  bridge_.Choose(1, "background");
  EXPECT_FALSE(guard_->TakeAllowed());
  EXPECT_TRUE(done_.WaitFor(0).empty());
}

}  // namespace
}  // namespace velm::app
