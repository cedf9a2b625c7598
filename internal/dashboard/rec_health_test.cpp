#include "internal/dashboard/rec_health.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "internal/dashboard/dashboard.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// The recordings one check sees: files per path, their sizes, the free
// space; and the state's clock.
struct World {
  common::ManualClock clock;
  recHealthState state;
  std::map<std::string, std::vector<recordstore::Segment>> files;
  std::map<std::string, int64_t> sizes;
  std::map<std::string, bool> online;
  std::map<std::string, std::chrono::nanoseconds> segment;
  uint64_t free = uint64_t{1} << 50;
  bool freeFails = false;
  bool cleanup = false;
  double cleanupGB = 0;
  std::string where;
  TimePoint wallStart = common::ManualClock::kWallStart;

  // A new newest file of `path`, `after` past the wall start, of `size`.
  void NewFile(const std::string& path, std::chrono::nanoseconds after, int64_t size) {
    const std::string f = path + "/" + std::to_string(files[path].size()) + ".mp4";
    files[path].push_back(
        {f, common::LocalTime{wallStart + std::chrono::duration_cast<TimePoint::duration>(after), 0}});
    sizes[f] = size;
  }
  void Grow(const std::string& path, int64_t by) { sizes[files[path].back().Fpath] += by; }

  // One check after `step`: the alerts as "<level> <text>".
  std::vector<std::string> Check(std::chrono::nanoseconds step = 5s) {
    clock.Advance(step);
    recHealthInput in;
    for (const auto& [name, on] : online) {
      const auto seg = segment.find(name);
      in.paths.push_back({name, name, on, seg == segment.end() ? 1h : seg->second});
    }
    in.where = where;
    in.cleanup = cleanup;
    in.cleanupMinFreeGB = cleanupGB;
    in.list = [&](const std::string& name) -> common::Result<std::vector<recordstore::Segment>> {
      const auto it = files.find(name);
      if (it == files.end()) return common::Fail("no segments found");
      return it->second;
    };
    in.size = [&](const std::string& f) -> std::optional<int64_t> {
      const auto it = sizes.find(f);
      if (it == sizes.end()) return std::nullopt;
      return it->second;
    };
    in.free = [&]() -> common::Result<uint64_t> {
      if (freeFails) return common::Fail("statvfs: no such file");
      return free;
    };
    std::lock_guard lock(state.mutex);
    std::vector<std::string> out;
    for (const auto& a : state.Check(clock.Now(), in))
      out.push_back(std::string(logger::String(a.level)) + " " + a.msg);
    return out;
  }
  recHealthInfo View() {
    std::lock_guard lock(state.mutex);
    return state.View(clock.Now());
  }
};

const std::string kStall =
    "error recording of \"cam\" stopped writing: nothing new for %d s while the source is connected (the source may "
    "send nothing, or the disk is full or too slow: check the picture and the Events)";

std::string stall(int s) { return common::Sprintf(kStall, s); }

TEST(RecHealth, FmtLeft) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {0s, "0 min"},
      {59s, "0 min"},
      {59min + 59s, "59 min"},
      {1h, "1 h 00 min"},
      {6000s, "1 h 40 min"},
      {25h + 5min, "25 h 05 min"},
      {25h + 5min + 59s, "25 h 05 min"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(fmtLeft(d), want) << d.count();
}

TEST(RecHealth, StalledWritingAfterThirtySecondsConnected) {
  World w;
  w.online["cam"] = true;
  w.NewFile("cam", 0s, 1000);
  // The first check sees the file and the path; 25 s without growth and
  // 25 s connected raise nothing, 30 s does.
  EXPECT_TRUE(w.Check().empty());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(w.Check().empty()) << i;
  EXPECT_EQ(w.Check(), std::vector<std::string>{stall(30)});
  EXPECT_EQ(w.View().Warnings.at("cam"), "Not writing: nothing new for 30 s");
  // Said once while it lasts.
  EXPECT_TRUE(w.Check().empty());
  EXPECT_EQ(w.View().Warnings.at("cam"), "Not writing: nothing new for 35 s");
  // Growth brings the writing-again notice, once; the next stall alerts again.
  w.Grow("cam", 10);
  EXPECT_EQ(w.Check(), std::vector<std::string>{"info recording of \"cam\" is writing again"});
  EXPECT_TRUE(w.View().Warnings.empty());
  EXPECT_TRUE(w.Check().empty());
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(w.Check().empty());
  EXPECT_EQ(w.Check(), std::vector<std::string>{stall(20)});
}

TEST(RecHealth, DisconnectedSourceNeverStalls) {
  World w;
  w.online["cam"] = false;
  w.NewFile("cam", 0s, 1000);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(w.Check().empty()) << i;
  // Connected again: the timers start at the last disconnected check.
  w.online["cam"] = true;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(w.Check().empty()) << i;
  EXPECT_EQ(w.Check(), std::vector<std::string>{stall(30)});
  // A stalled path whose source goes away is cleared without a notice.
  w.online["cam"] = false;
  EXPECT_TRUE(w.Check().empty());
  EXPECT_TRUE(w.View().Warnings.empty());
}

TEST(RecHealth, NoFileYetStallsLikeAnyOther) {
  World w;
  w.online["cam"] = true;
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(w.Check().empty()) << i;
  EXPECT_EQ(w.Check(), std::vector<std::string>{stall(30)});
}

TEST(RecHealth, EarlyNewFilesCountAsRestarts) {
  // With 1-hour files, a file 47 minutes after the previous one came early,
  // one 48 minutes after it did not; without a segment duration none did.
  const struct {
    std::chrono::nanoseconds segment;
    std::chrono::nanoseconds gap;
    bool restart;
  } cases[] = {{1h, 47min, true}, {1h, 48min, false}, {0s, 1min, false}};
  for (const auto& tc : cases) {
    World w;
    w.online["cam"] = true;
    w.segment["cam"] = tc.segment;
    w.NewFile("cam", 0s, 10);
    (void)w.Check();
    w.NewFile("cam", tc.gap, 10);
    (void)w.Check();
    std::lock_guard lock(w.state.mutex);
    EXPECT_EQ(w.state.paths.at("cam").restarts.size(), tc.restart ? 1u : 0u) << tc.gap.count();
  }
}

TEST(RecHealth, KeepsDroppingWarnedOncePerHalfHour) {
  World w;
  w.online["cam"] = true;
  w.segment["cam"] = 1min;
  const std::string warn =
      "warn recording of \"cam\" started a new file 4 times in 10 minutes: the feed keeps dropping (check the source "
      "and its network)";
  auto at = 0s;
  w.NewFile("cam", at, 10);
  (void)w.Check();
  // A new file 10 s into each minute-long file: three restarts say nothing,
  // the fourth warns.
  for (int i = 1; i <= 3; ++i) {
    at += 10s;
    w.NewFile("cam", at, 10);
    EXPECT_TRUE(w.Check(10s).empty()) << i;
  }
  at += 10s;
  w.NewFile("cam", at, 10);
  EXPECT_EQ(w.Check(10s), std::vector<std::string>{warn});
  EXPECT_EQ(w.View().Warnings.at("cam"), "Unstable: 4 new files in 10 min");
  // More early files within 30 minutes raise nothing.
  at += 10s;
  w.NewFile("cam", at, 10);
  EXPECT_TRUE(w.Check(10s).empty());
  // Quiet for 30 minutes, then four more: warned again.
  for (int i = 0; i < 6; ++i) {
    w.Grow("cam", 1);
    EXPECT_TRUE(w.Check(5min).empty()) << i;
  }
  EXPECT_TRUE(w.View().Warnings.empty());
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) {
    at += 10s;
    w.NewFile("cam", at, 10);
    for (auto& a : w.Check(10s)) got.push_back(a);
  }
  EXPECT_EQ(got, std::vector<std::string>{warn});
}

TEST(RecHealth, PathThatStopsRecordingStartsAfresh) {
  World w;
  w.online["cam"] = true;
  w.NewFile("cam", 0s, 10);
  for (int i = 0; i < 7; ++i) (void)w.Check();
  EXPECT_EQ(w.View().Warnings.size(), 1u);
  w.online.erase("cam");
  EXPECT_TRUE(w.Check().empty());
  EXPECT_TRUE(w.View().Warnings.empty());
  std::lock_guard lock(w.state.mutex);
  EXPECT_TRUE(w.state.paths.empty());
}

TEST(RecHealth, DiskWarningOncePerFilling) {
  // 50 MB/s with 300 GB free: 6,000 s left.
  World w;
  w.online["cam"] = true;
  w.free = 300'000'000'000;
  w.NewFile("cam", 0s, 0);
  const std::string warn =
      "warn the disk of the recordings has about 1 h 40 min of recording left at the current rate (279.4 GB free)";
  // No rate, so no warning, for the first 30 s.
  for (int i = 0; i < 6; ++i) {
    w.Grow("cam", 250'000'000);
    EXPECT_TRUE(w.Check().empty()) << i;
    EXPECT_EQ(w.View().Rate, 0) << i;
  }
  w.Grow("cam", 250'000'000);
  EXPECT_EQ(w.Check(), std::vector<std::string>{warn});
  const auto v = w.View();
  EXPECT_DOUBLE_EQ(v.Rate, 50'000'000);
  EXPECT_DOUBLE_EQ(v.SecondsLeft, 6000);
  EXPECT_EQ(v.Free, 300'000'000'000u);
  // Once while the time left stays below 3 hours.
  w.free = 500'000'000'000;  // 10,000 s: between 2 and 3 hours
  w.Grow("cam", 250'000'000);
  EXPECT_TRUE(w.Check().empty());
  w.free = 300'000'000'000;
  w.Grow("cam", 250'000'000);
  EXPECT_TRUE(w.Check().empty());
  // Above 3 hours re-arms it.
  w.free = 600'000'000'000;
  w.Grow("cam", 250'000'000);
  EXPECT_TRUE(w.Check().empty());
  w.free = 300'000'000'000;
  w.Grow("cam", 250'000'000);
  EXPECT_EQ(w.Check(), std::vector<std::string>{warn});
  // Writing stops (the source went away): re-armed, and the next filling
  // warns again, here with the cleanup's limit and on a cluster computer.
  w.online["cam"] = false;
  for (int i = 0; i < 14; ++i) (void)w.Check();
  w.online["cam"] = true;
  EXPECT_EQ(w.View().Rate, 0);
  EXPECT_EQ(w.View().SecondsLeft, 0);
  w.cleanup = true;
  w.cleanupGB = 2.5;
  w.where = " on studio1";
  // A minute of writing on a large disk first, so that the rate is steady
  // when the disk warning comes.
  w.free = 1'000'000'000'000;
  std::vector<std::string> got;
  for (int i = 0; i < 14; ++i) {
    w.Grow("cam", 250'000'000);
    for (auto& a : w.Check()) got.push_back(a);
  }
  EXPECT_TRUE(got.empty());
  w.free = 300'000'000'000;
  w.Grow("cam", 250'000'000);
  got = w.Check();
  EXPECT_EQ(got, std::vector<std::string>{
                     "warn the disk of the recordings on studio1 has about 1 h 40 min of recording left at the "
                     "current rate (279.4 GB free): the oldest recordings are deleted below 2.5 GB free"});
}

TEST(RecHealth, UnreadableDiskKeepsTheLastFreeSpace) {
  World w;
  w.free = 1000;
  (void)w.Check();
  w.freeFails = true;
  w.free = 5;
  (void)w.Check();
  EXPECT_EQ(w.View().Free, 1000u);
}

TEST(RecHealth, GrowthCountsTheOldFileAndTheNewOne) {
  World w;
  w.online["cam"] = true;
  w.NewFile("cam", 0s, 100);
  (void)w.Check();
  w.Grow("cam", 50);
  w.NewFile("cam", 1h, 30);
  (void)w.Check();
  std::lock_guard lock(w.state.mutex);
  EXPECT_EQ(w.state.total, 80);
}

TEST(RecHealth, LocalAlertsAreKnownForAMinute) {
  common::ManualClock clock;
  Dashboard d;
  d.RecLoopTime = &clock;
  d.localAlert(logger::Level::Error, "a");
  EXPECT_TRUE(d.isLocalAlert("a"));
  EXPECT_FALSE(d.isLocalAlert("b"));
  // Still known at 60 s, since only a later alert clears old ones.
  clock.Advance(60s);
  d.localAlert(logger::Level::Warn, "b");
  EXPECT_TRUE(d.isLocalAlert("a"));
  clock.Advance(1s);
  d.localAlert(logger::Level::Warn, "c");
  EXPECT_FALSE(d.isLocalAlert("a"));
  EXPECT_TRUE(d.isLocalAlert("b"));
  EXPECT_TRUE(d.isLocalAlert("c"));
  std::vector<std::string> events;
  for (const auto& e : d.Events().Since(0)) events.push_back(e.Level + " " + e.Message);
  EXPECT_EQ(events, (std::vector<std::string>{"error a", "warn b", "warn c"}));
}

TEST(RecHealth, AlertWhereNamesTheComputerInAnEnabledCluster) {
  Dashboard d;
  EXPECT_EQ(d.alertWhere(), "");
  d.ClusterEnabled = [] { return false; };
  EXPECT_EQ(d.alertWhere(), "");
  d.ClusterEnabled = [] { return true; };
  EXPECT_TRUE(d.alertWhere().starts_with(" on ")) << d.alertWhere();
}

}  // namespace
}  // namespace velm::dashboard
