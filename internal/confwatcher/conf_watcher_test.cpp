// The watcher against real saves made by the system's tools (mv, sed -i,
// rm, ln -sfn), with its one-second window on a manual clock. Waits for a
// signal are generous and only bound how long a test may hang; that no
// further signal is owed is proven by moving the clock past the window.
#include "internal/confwatcher/conf_watcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>

#include "common/runtime.hpp"

namespace velm::confwatcher {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
namespace fs = std::filesystem;

// Long enough for a signal that is due to arrive on a loaded machine.
constexpr auto kArrives = 10s;

enum class Got { Signal, Closed, Nothing };

class ConfWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/confwatcher_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ / "velmlive.yml";
  }
  void TearDown() override {
    watcher_->Close();
    watcher_.reset();
    runtime_.Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static void Write(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::trunc) << text;
  }

  // Runs a shell command in the test folder.
  void Sh(const std::string& cmd) {
    const std::string line = "cd '" + dir_.string() + "' && " + cmd;
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }

  void Start() {
    watcher_->FilePath = file_.string();
    watcher_->OnError = [this](std::string_view msg) {
      std::lock_guard lock(mutex_);
      error_ = std::string(msg);
    };
    ASSERT_TRUE(watcher_->Initialize());
  }

  // No trailing signal is owed: the window's timer is not armed (or does
  // not fire when the clock passes it) and nothing is queued.
  void ExpectNothingOwed() {
    EXPECT_EQ(clock_.Advance(kMinSignalInterval), 0u);
    EXPECT_EQ(Next(0ms), Got::Nothing);
  }

  // The next thing the channel gives within the (real) wait.
  Got Next(std::chrono::milliseconds wait) {
    std::promise<Got> got;
    auto body = [this, wait, &got]() -> common::Task<> {
      common::Timer timer(co_await common::asio::this_coro::executor);
      timer.Reset(wait);
      auto r = co_await (watcher_->Watch().Receive() || timer.Wait());
      if (r.index() == 1) {
        got.set_value(Got::Nothing);
      } else {
        got.set_value(std::get<0>(r) ? Got::Signal : Got::Closed);
      }
    };
    common::asio::co_spawn(runtime_.MakeStrand(), std::move(body), common::asio::detached);
    return got.get_future().get();
  }

  std::string Error() {
    std::lock_guard lock(mutex_);
    return error_;
  }

  std::unique_ptr<ConfWatcher> NewWatcher() { return std::make_unique<ConfWatcher>(runtime_, clock_); }

  fs::path dir_;
  fs::path file_;
  common::ManualClock clock_;
  common::Runtime runtime_{1};
  std::unique_ptr<ConfWatcher> watcher_ = NewWatcher();
  std::mutex mutex_;
  std::string error_;
};

TEST_F(ConfWatcherTest, OneSignalPerSave) {
  struct Case {
    const char* name;
    const char* setup;  // shell, before the watch starts
    const char* save;   // shell
  };
  const Case cases[] = {
      {"write then rename", "echo a: 1 > velmlive.yml", "echo a: 2 > new.tmp && mv new.tmp velmlive.yml"},
      {"sed -i", "echo a: 1 > velmlive.yml", "sed -i s/1/2/ velmlive.yml"},
      {"symlink retarget", "echo a: 1 > a.yml && echo a: 2 > b.yml && ln -s a.yml velmlive.yml",
       "ln -sfn b.yml velmlive.yml"},
      {"file replaced by a symlink", "echo a: 1 > velmlive.yml && echo a: 2 > other.yml",
       "ln -sfn other.yml velmlive.yml"},
      {"write in place", "echo a: 1 > velmlive.yml", "echo a: 2 > velmlive.yml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watcher_ = NewWatcher();  // closes the one before
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Sh(c.setup);
    Start();
    Sh(c.save);
    EXPECT_EQ(Next(kArrives), Got::Signal);
    ExpectNothingOwed();
  }
}

// A removal gives no signal, the re-creation one: had the removal
// signalled, the re-creation would fall in its window and be owed.
TEST_F(ConfWatcherTest, DeleteThenRecreate) {
  Write(file_, "a: 1\n");
  Start();
  Sh("rm velmlive.yml");
  Sh("echo a: 2 > velmlive.yml");
  EXPECT_EQ(Next(kArrives), Got::Signal);
  ExpectNothingOwed();
}

TEST_F(ConfWatcherTest, OtherFilesOfTheFolderDoNotSignal) {
  Write(file_, "a: 1\n");
  Start();
  Sh("echo x > other.yml && mv other.yml renamed.yml && chmod 600 velmlive.yml");
  Sh("echo a: 2 > new.tmp && mv new.tmp velmlive.yml");
  EXPECT_EQ(Next(kArrives), Got::Signal);
  ExpectNothingOwed();
}

// A second save within the shortest interval is not lost: it gives one
// trailing signal when the interval has passed; a later save signals again
// at once.
TEST_F(ConfWatcherTest, TrailingSignal) {
  Write(file_, "a: 1\n");
  Start();
  Sh("echo a: 2 > new.tmp && mv new.tmp velmlive.yml");
  EXPECT_EQ(Next(kArrives), Got::Signal);
  const common::SteadyTime first = clock_.Now();
  clock_.Advance(300ms);
  Sh("echo a: 3 > new.tmp && mv new.tmp velmlive.yml");
  ASSERT_EQ(clock_.AwaitArmed(1), 1u);  // the watcher saw it and owes a signal
  EXPECT_EQ(clock_.NextDeadline(), first + kMinSignalInterval);
  EXPECT_EQ(clock_.Advance(699ms), 0u);
  EXPECT_EQ(Next(0ms), Got::Nothing);
  EXPECT_EQ(clock_.Advance(1ms), 1u);
  EXPECT_EQ(Next(kArrives), Got::Signal);
  ExpectNothingOwed();
  Sh("echo a: 4 > new.tmp && mv new.tmp velmlive.yml");
  EXPECT_EQ(Next(kArrives), Got::Signal);
}

TEST_F(ConfWatcherTest, MissingFile) {
  watcher_->FilePath = (dir_ / "none.yml").string();
  auto st = watcher_->Initialize();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "stat " + (dir_ / "none.yml").string() + ": no such file or directory");
  watcher_->Close();  // nothing to end
}

TEST_F(ConfWatcherTest, CloseEndsTheChannel) {
  Write(file_, "a: 1\n");
  Start();
  watcher_->Close();
  EXPECT_EQ(Next(kArrives), Got::Closed);
  watcher_->Close();  // idempotent
}

// A failed folder watch ends the watch: the reason is told, the channel is
// closed, and that is no change.
TEST_F(ConfWatcherTest, FolderGoneEndsTheWatch) {
  Write(file_, "a: 1\n");
  Start();
  fs::remove_all(dir_);
  Got got = Next(kArrives);
  EXPECT_EQ(got, Got::Closed);
  EXPECT_EQ(Error(), "folder watcher: " + dir_.string() + " is no longer watched");
}

}  // namespace
}  // namespace velm::confwatcher
