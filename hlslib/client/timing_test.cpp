/*
 * Checks delivery pacing, timestamp conversion, absolute times and codec conversion without real
 * waiting. Delivery runs handleData against a clock that advances only when slept on, so the
 * recorded sleeps are exact. The absolute-time test runs each getNTP coroutine to its end through
 * a future, which needs the converter's signal to be set beforehand.
 */
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "common/test_util.hpp"
#include "hlslib/client/timing.hpp"

namespace sundrel {
namespace {

using namespace std::chrono_literals;
using common::testing::ErrorOf;

// A clock that stands still until a unit waits: a wait moves it on at once
// and is recorded.
class RecordingClock final : public ClientClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return now_; }
  // Finishes without suspending, and moves now_ by the full wait so that a later Now agrees with
  // the sleep.
  common::Task<void> Sleep(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    now_ += d;
    co_return;
  }
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  std::chrono::steady_clock::time_point now_{};
};

TEST(ClientTiming, Delivery) {
  struct Case {
    const char* name;
    int64_t pts, dts;
    std::string err;
    bool delivered;
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  // Each case starts with zero time elapsed, so at 90000 ticks a second the DTS alone decides the
  // wait: 9 * 90000 ticks are 9 s ahead.
  const Case cases[] = {
      {"on time", 0, 0, "", true, {}},
      {"9 s ahead waits 9 s", 9 * 90000, 9 * 90000, "", true, {9s}},
      {"11 s ahead ends the client", 11 * 90000, 11 * 90000, "difference between DTS and system time is too big", false,
       {}},
      {"negative pts is dropped", -1, 0, "", false, {}},
      {"late is delivered at once", 0, -90000, "", true, {}},
  };
  common::Runtime rt(1);
  for (const auto& c : cases) {
    // A fresh clock and track for each case keep sleeps and LastAbsoluteTime from carrying over.
    RecordingClock clock;
    ClientTrack t;
    t.Track = std::make_shared<Track>();
    t.Track->ClockRate = 90000;
    t.Clock = &clock;
    t.StartSystem = clock.Now();
    bool delivered = false;
    t.OnData = [&](int64_t, int64_t, const Client::Units&) { delivered = true; };
    const auto ntp = std::chrono::system_clock::time_point(1000s);
    auto task = [&]() -> common::Task<common::Status> { co_return co_await t.handleData(c.pts, c.dts, ntp, {}); };
    // Blocks until the coroutine ends, so the locals that the lambdas capture by reference outlive
    // it.
    auto st = common::asio::co_spawn(rt.MakeStrand(), task, common::asio::use_future).get();
    EXPECT_EQ(ErrorOf(st), c.err) << c.name;
    EXPECT_EQ(delivered, c.delivered) << c.name;
    EXPECT_EQ(clock.sleeps, c.sleeps) << c.name;
    // A dropped or refused unit returns before LastAbsoluteTime is assigned, so the time is
    // compared for delivered units only.
    if (c.delivered) {
      EXPECT_EQ(t.LastAbsoluteTime, ntp) << c.name;
    }
  }
}

TEST(ClientTiming, MPEGTSTimestamps) {
  // Starts 592 ticks before the 33-bit wrap, so raw 200 lies 592 + 200 = 792 ticks after the
  // start.
  ClientTimeConvMPEGTS conv((int64_t{1} << 33) - 592);
  EXPECT_EQ(conv.convert((int64_t{1} << 33) - 592), 0);
  EXPECT_EQ(conv.convert(200), 792);  // across the wrap
  // A value below the previous one must not count as another wrap: 592 + 100 = 692.
  EXPECT_EQ(conv.convert(100), 692);  // a step back
  // 2^40 ticks of 90 kHz (about 139 days) in nanoseconds, where v × m
  // alone would not fit 64 bits.
  EXPECT_EQ(MultiplyAndDivide(int64_t{1} << 40, 1'000'000'000, 90000), 12216795864177777);
  // The exact quotient is about -1000.01; the division rounds toward zero, where rounding down
  // would give -1001.
  EXPECT_EQ(MultiplyAndDivide(-90001, 1000, 90000), -1000);
}

TEST(ClientTiming, AbsoluteTimes) {
  common::Runtime rt(1);
  const auto t0 = std::chrono::system_clock::time_point(1'700'000'000s);
  auto run = [&](auto fn) { return common::asio::co_spawn(rt.MakeStrand(), fn, common::asio::use_future).get(); };

  ClientTimeConvMPEGTS ts(0);
  // Raised without an anchor: getNTP must then return none instead of waiting, and without the
  // signal the future below would never be ready.
  ts.ChLeadingNTPReceived.Set();
  auto none = [&]() -> common::Task<std::optional<ClientTimePoint>> { co_return co_await ts.getNTP(90000); };
  EXPECT_EQ(run(none), std::nullopt);  // no dated segment yet
  ts.setNTP(t0, 90000);
  auto later = [&]() -> common::Task<std::optional<ClientTimePoint>> { co_return co_await ts.getNTP(3 * 90000); };
  // 270000 - 90000 = 180000 ticks, which is 2 s at 90 kHz.
  EXPECT_EQ(run(later), t0 + 2s);

  // fMP4: a leading base time of 1000 in 1000 Hz; audio in 48 kHz.
  ClientTimeConvFMP4 mp4(1000, 1000);
  EXPECT_EQ(mp4.relative(1500, 1000), 500);
  // The leading base of 1000 becomes 48000 at 48 kHz, and 72000 - 48000 = 24000.
  EXPECT_EQ(mp4.relative(72000, 48000), 24000);
  mp4.setNTP(t0, 500, 1000);
  mp4.ChLeadingNTPReceived.Set();
  auto audio = [&]() -> common::Task<std::optional<ClientTimePoint>> { co_return co_await mp4.getNTP(48000, 48000); };
  // The anchor of 500 at 1000 Hz is 24000 at 48 kHz; the remaining 24000 ticks are half a second.
  EXPECT_EQ(run(audio), t0 + 500ms);
}

TEST(ClientTiming, CodecsOfFMP4) {
  namespace in = pelkora::mp4::codecs;
  EXPECT_EQ(fromFMP4(in::H264{{1, 2}, {3}}), codecs::Codec(codecs::H264{{1, 2}, {3}}));
  EXPECT_EQ(fromFMP4(in::Opus{2}), codecs::Codec(codecs::Opus{2}));
  // Width and height differ, so exchanging them in the positional initialiser would fail here.
  EXPECT_EQ(fromFMP4(in::VP9{640, 480, 1, 10, 1, true}), codecs::Codec(codecs::VP9{640, 480, 1, 10, 1, true}));
  EXPECT_EQ(fromFMP4(in::MJPEG{}), std::nullopt);
  EXPECT_EQ(fromFMP4(in::LPCM{}), std::nullopt);
  EXPECT_EQ(fromFMP4(in::MPEG1Audio{}), std::nullopt);
}

}  // namespace
}  // namespace sundrel
