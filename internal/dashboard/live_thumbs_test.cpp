/*
 * Checks the ffmpeg argument list, the order in which tokens are handed out, the sweep's choice of
 * entries, and the route as a client sees it. The route tests run a shell script in place of
 * ffmpeg; its numbered output shows whether an answer came from a new grab or from a kept picture.
 * Their reuse times are measured on a manual clock that the tests advance, so the limit can be hit
 * to the nanosecond. The script's run counter and its fail switch are files in the test's
 * directory.
 */
#include "internal/dashboard/live_thumbs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/blocking.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"

#include "internal/dashboard/loops_test_util.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;

TEST(LiveThumbs, Arguments) {
  EXPECT_EQ(liveThumbArgs("rtsp://127.0.0.1:8554/cam"), (std::vector<std::string>{"-hide_banner",
                                                                                  "-loglevel",
                                                                                  "error",
                                                                                  "-rtsp_transport",
                                                                                  "tcp",
                                                                                  "-user_agent",
                                                                                  "VELM Live-meter",
                                                                                  "-allowed_media_types",
                                                                                  "video",
                                                                                  "-i",
                                                                                  "rtsp://127.0.0.1:8554/cam",
                                                                                  "-frames:v",
                                                                                  "1",
                                                                                  "-vf",
                                                                                  "scale=320:-2",
                                                                                  "-q:v",
                                                                                  "6",
                                                                                  "-f",
                                                                                  "mjpeg",
                                                                                  "-"}));
}

TEST(LiveThumbs, SlotsGoInArrivalOrderPastWaitersThatLeft) {
  using namespace boost::asio::experimental::awaitable_operators;
  common::Runtime rt{2};
  fifoSlots slots(1);
  // Takes ticket 0 and with it the only token, so the five waiters below hold tickets 1 to 5 and
  // must queue.
  ASSERT_TRUE(common::RunBlocking(rt, slots.Acquire()));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::shared_ptr<common::Signal>> leave;
  common::WaitGroup done;
  for (int i = 0; i < 5; ++i) {
    leave.push_back(std::make_shared<common::Signal>());
    done.Add();
    common::asio::co_spawn(
        rt.MakeStrand(),
        [&, i, gone = leave.back()]() -> common::Task<void> {
          // Whichever side finishes first cancels the other, so setting the signal cancels the
          // pending Acquire: that is how a waiter leaves.
          auto got = co_await (slots.Acquire() || gone->Wait());
          if (got.index() == 0 && std::get<0>(got)) {
            std::lock_guard lock(mu);
            order.push_back(i);
            slots.Release();
          }
        },
        [&](std::exception_ptr) { done.Done(); });
    // Each waiter is queued before the next one asks.
    ASSERT_TRUE(common::testing::Eventually([&] { return slots.Waiting() == static_cast<size_t>(i + 1); }));
  }
  // Waiters 1 and 3 leave before their turn; the others get the token in
  // the order they asked, one after the other.
  leave[1]->Set();
  leave[3]->Set();
  // Without this wait, a waiter told to leave could still be queued when its turn comes and take
  // the token.
  ASSERT_TRUE(common::testing::Eventually([&] { return slots.Waiting() == 3u; }));
  // released_ becomes 1 and ticket 1 (waiter 0) goes. Its release makes 2, but ticket 2 is
  // abandoned, so the count moves on to 3 and ticket 3 (waiter 2) goes. The next release skips
  // ticket 4 in the same way and lets in ticket 5 (waiter 4).
  slots.Release();
  done.WaitBlocking();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 4}));
  // Every token is back.
  EXPECT_TRUE(common::RunBlocking(rt, slots.Acquire()));
}

TEST(LiveThumbs, SweepDropsOnlyOldUnusedUnlisted) {
  liveThumbsState s;
  const common::SteadyTime now{std::chrono::hours(10)};
  auto add = [&](const std::string& name, std::optional<common::SteadyTime> taken, int users) {
    auto t = std::make_shared<liveThumb>();
    t->taken = taken;
    t->users = users;
    s.thumbs[name] = t;
  };
  // The first two must go. Each of the other three fails just one condition of the sweep (age,
  // use, not being listed), so losing any condition would change the result.
  add("old-gone", now - 9s, 0);
  add("never-gone", std::nullopt, 0);
  add("fresh-gone", now - 8s, 0);  // exactly 8 s is still fresh
  add("old-in-use", now - 60s, 1);
  add("old-listed", now - 60s, 0);
  EXPECT_EQ(sweepLiveThumbs(s, now, {"old-listed"}), 2u);
  std::vector<std::string> left;
  for (const auto& [name, t] : s.thumbs) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"fresh-gone", "old-in-use", "old-listed"}));
}

// The route over a stand-in ffmpeg that writes "jpeg-<n>", n counting its
// runs, or fails when told to.
class LiveThumbRoutes : public testing::LoopsTest {
 protected:
  common::ManualClock clock_;
  std::filesystem::path script_;
  std::filesystem::path runs_;

  void SetUp() override {
    LoopsTest::SetUp();
    d_.Time = &clock_;
    script_ = dir_ / "ffmpeg.sh";
    runs_ = dir_ / "runs";
    // The script raises its counter before it looks for the fail file, so a failed run is counted
    // too and the next picture's number skips it.
    std::ofstream(script_) << "#!/bin/sh\n"
                           << "n=$(cat '" << runs_.string() << "' 2>/dev/null || echo 0)\n"
                           << "n=$((n+1))\necho $n > '" << runs_.string() << "'\n"
                           << "[ -e '" << (dir_ / "fail").string() << "' ] && exit 1\n"
                           << "printf 'jpeg-%s' $n\n";
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    SetConf([&](conf::Conf& c) { c.NDIFFmpegPath = script_.string(); });
    Start();
  }
  // Zero while the script has not run yet: the file does not exist then, and the failed read
  // leaves n at 0.
  int Runs() {
    std::ifstream in(runs_);
    int n = 0;
    in >> n;
    return n;
  }
  Reply Thumb(const std::string& query) { return Get("/api/live/thumb?" + query); }
};

TEST_F(LiveThumbRoutes, BadNamesAndServerOff) {
  // "call/desk" is refused for its prefix, "a%20b" is decoded to a space before the name is
  // checked, and "x=cam" leaves the name empty.
  for (const std::string q : {"path=", "path=call/desk", "path=a/../b", "path=/cam", "path=a%20b", "x=cam"}) {
    const auto r = Thumb(q);
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, "") << q;
  }
  SetConf([&](conf::Conf& c) {
    c.NDIFFmpegPath = script_.string();
    // Without a local RTSP address the handler answers 404 before it asks for a token, so ffmpeg
    // does not run and the entry's time stays unset.
    c.RTSP = false;
  });
  auto r = Thumb("path=cam");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Runs(), 0);
  // Nothing was remembered: with the server on, the picture comes at once.
  SetConf([&](conf::Conf& c) { c.NDIFFmpegPath = script_.string(); });
  r = Thumb("path=cam");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "jpeg-1");
}

TEST_F(LiveThumbRoutes, PicturesAndFailuresLastEightSeconds) {
  auto r = Thumb("path=cam");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "jpeg-1");
  EXPECT_EQ(r.Header("content-type"), "image/jpeg");
  EXPECT_EQ(r.Header("cache-control"), "no-store");
  EXPECT_EQ(Thumb("path=cam").body, "jpeg-1");
  // The picture is now exactly 8 s old and the comparison is strict, so it is still served; one
  // nanosecond more makes it old.
  clock_.Advance(8s);
  EXPECT_EQ(Thumb("path=cam").body, "jpeg-1");
  clock_.Advance(1ns);
  EXPECT_EQ(Thumb("path=cam").body, "jpeg-2");
  EXPECT_EQ(Runs(), 2);

  // A failure answers 404 and is remembered as long.
  std::ofstream(dir_ / "fail") << "";
  EXPECT_EQ(Thumb("path=live/two").status, 404);
  EXPECT_EQ(Runs(), 3);
  clock_.Advance(5s);
  r = Thumb("path=live/two");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(Runs(), 3);
  std::filesystem::remove(dir_ / "fail");
  // 5 s and 4 s make the failure 9 s old, past the limit. The failed run was the third, hence
  // "jpeg-4".
  clock_.Advance(4s);
  EXPECT_EQ(Thumb("path=live/two").body, "jpeg-4");
}

TEST_F(LiveThumbRoutes, NamesAskedForOnceDoNotPileUp) {
  // Names the path manager does not list, asked for once each.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Thumb("path=gone" + std::to_string(i)).status, 200);
  // Listing "cam" keeps its entry through the sweeps, but not its picture from ageing.
  paths_.list.Items = {testing::LivePath("cam", 0)};
  EXPECT_EQ(Thumb("path=cam").status, 200);
  clock_.Advance(9s);
  // The next request sweeps the unlisted names; answers stay the same.
  EXPECT_EQ(Thumb("path=other").status, 200);
  clock_.Advance(9s);
  EXPECT_EQ(Thumb("path=cam").status, 200);
  // 20 runs for the gone names, one each for "cam" and "other", and one more for "cam", whose
  // picture is 18 s old by the last request.
  EXPECT_EQ(Runs(), 23);
}

}  // namespace
}  // namespace velm::dashboard
