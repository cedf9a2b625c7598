#include "app/keep_awake.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "common/test_util.hpp"

namespace velm::app {
namespace {

using namespace std::chrono_literals;
using common::testing::Eventually;

// A lock that notes what is done with it, and refuses while told to.
class FakePower final : public platform::PowerInhibitor {
 public:
  common::Status Hold(std::string_view why) override {
    events.Add("hold " + std::string(why));
    if (refuse.load()) return common::Fail("unable to reach the system bus: no such file or directory");
    held_.store(true);
    return common::Ok();
  }
  void Release() override {
    if (held_.exchange(false)) events.Add("release");
  }
  bool Held() const override { return held_.load(); }

  std::atomic<bool> refuse{false};
  common::testing::Collected<std::string> events;

 private:
  std::atomic<bool> held_{false};
};

class KeepAwakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_.PreventSleep = [this] { return prevent_.load(); };
    source_.OnlineStreams = [this]() -> common::Task<int> { co_return online_.load(); };
    source_.LogInfo = [this](std::string_view line) { lines_.Add(std::string(line)); };
  }
  void Start() {
    done_ =
        common::asio::co_spawn(rt_.MakeStrand(), KeepAwake(source_, power_, clock_, stop_), common::asio::use_future);
    AwaitLook();
  }
  // Waits until the task has looked and waits for its next look.
  void AwaitLook() {
    ASSERT_TRUE(Eventually([&] {
      const auto next = clock_.NextDeadline();
      return clock_.Armed() == 1 && next && *next - clock_.Now() == kKeepAwakeEvery;
    }));
  }
  void Tick() {
    ASSERT_EQ(clock_.Advance(kKeepAwakeEvery), 1u);
    AwaitLook();
  }
  void Stop() {
    stop_.Set();
    ASSERT_EQ(done_.wait_for(20s), std::future_status::ready);
    done_.get();
  }

  common::Runtime rt_{1};
  common::ManualClock clock_;
  common::Signal stop_;
  std::future<void> done_;
  FakePower power_;
  KeepAwakeSource source_;
  std::atomic<bool> prevent_{true};
  std::atomic<int> online_{0};
  common::testing::Collected<std::string> lines_;
};

// A stream coming online takes the lock at the next look, with one line; it
// is kept while streams stay online and given back, with one line, when
// the last one goes.
TEST_F(KeepAwakeTest, HeldWhileStreamsAreOnline) {
  Start();
  EXPECT_TRUE(power_.events.Now().empty());
  online_ = 1;
  EXPECT_EQ(clock_.Advance(kKeepAwakeEvery - 1ms), 0u) << "not before the next look";
  ASSERT_EQ(clock_.Advance(1ms), 1u);
  AwaitLook();
  EXPECT_TRUE(power_.Held());
  EXPECT_EQ(lines_.Now(), std::vector<std::string>{std::string(kAwakeLine)});
  online_ = 3;
  Tick();
  Tick();
  online_ = 0;
  Tick();
  EXPECT_FALSE(power_.Held());
  EXPECT_EQ(power_.events.Now(), (std::vector<std::string>{"hold streams are online", "release"}));
  EXPECT_EQ(lines_.Now(), (std::vector<std::string>{std::string(kAwakeLine), std::string(kSleepLine)}));
  Stop();
  EXPECT_EQ(lines_.Now().size(), 2u);
}

// Online at start: held at once. The stop gives the lock back without a
// line.
TEST_F(KeepAwakeTest, OnlineAtStartAndStopped) {
  online_ = 1;
  Start();
  EXPECT_TRUE(power_.Held());
  Stop();
  EXPECT_FALSE(power_.Held());
  EXPECT_EQ(power_.events.Now(), (std::vector<std::string>{"hold streams are online", "release"}));
  EXPECT_EQ(lines_.Now(), std::vector<std::string>{std::string(kAwakeLine)});
}

// "preventSleep" off: nothing is held whatever is online; turned on, the
// next look holds.
TEST_F(KeepAwakeTest, PreventSleepOff) {
  prevent_ = false;
  online_ = 2;
  Start();
  Tick();
  EXPECT_TRUE(power_.events.Now().empty());
  EXPECT_TRUE(lines_.Now().empty());
  prevent_ = true;
  Tick();
  EXPECT_TRUE(power_.Held());
  prevent_ = false;
  Tick();
  EXPECT_FALSE(power_.Held());
  EXPECT_EQ(lines_.Now().size(), 2u);
  Stop();
}

// A lock that cannot be taken (no bus) is asked for again at each look;
// the line is logged once.
TEST_F(KeepAwakeTest, ARefusedLockIsAskedForAgain) {
  power_.refuse = true;
  online_ = 1;
  Start();
  Tick();
  EXPECT_FALSE(power_.Held());
  power_.refuse = false;
  Tick();
  EXPECT_TRUE(power_.Held());
  EXPECT_EQ(power_.events.Now(), (std::vector<std::string>{"hold streams are online", "hold streams are online",
                                                           "hold streams are online"}));
  EXPECT_EQ(lines_.Now(), std::vector<std::string>{std::string(kAwakeLine)});
  Stop();
}

}  // namespace
}  // namespace velm::app
