#include "internal/dashboard/storage.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "common/random.hpp"
#include "internal/dashboard/loops_test_util.hpp"
#include "internal/dashboard/thumbs.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using TimePoint = std::chrono::system_clock::time_point;

constexpr TimePoint kWall = common::ManualClock::kWallStart;
constexpr uint64_t kGiB = uint64_t{1} << 30;

storageSample sampleAt(std::chrono::seconds after) { return {common::LocalTime{kWall + after, 0}, 1, 2}; }

TEST(StorageSamples, SamplesAreAtLeast299SecondsApart) {
  const struct {
    std::chrono::seconds newest;
    std::chrono::seconds now;
    bool due;
  } cases[] = {{0s, 120s, false}, {0s, 298s, false}, {0s, 299s, true}, {0s, 360s, true}};
  for (const auto& tc : cases) {
    storageState s;
    EXPECT_TRUE(s.due(kWall + tc.now));
    s.add(sampleAt(tc.newest));
    EXPECT_EQ(s.due(kWall + tc.now), tc.due) << tc.now.count();
  }
}

TEST(StorageSamples, The2017thSampleDropsTheFirst) {
  storageState s;
  for (int i = 0; i < 2016; ++i) s.add(sampleAt(std::chrono::seconds(300 * i)));
  EXPECT_EQ(s.samples().size(), 2016u);
  EXPECT_EQ(s.samples().front().Time.Time, kWall);
  s.add(sampleAt(std::chrono::seconds(300 * 2016)));
  const auto all = s.samples();
  ASSERT_EQ(all.size(), 2016u);
  EXPECT_EQ(all.front().Time.Time, kWall + 300s);
  EXPECT_EQ(all.back().Time.Time, kWall + std::chrono::seconds(300 * 2016));
  const auto j = all.back().MarshalJSON();
  EXPECT_EQ(j["time"], "2024-01-09T03:04:05Z");
  EXPECT_EQ(j["free"], 1);
  EXPECT_EQ(j["recordings"], 2);
}

// A dashboard whose recording loops run on a manual clock, over recordings
// in a temporary folder and a disk whose free space the test decides.
class StorageLoopTest : public testing::LoopsTest {
 protected:
  common::ManualClock clock_;  // the recording loops' clock and the wall
  std::mutex freeMu_;
  std::function<uint64_t()> free_ = [] { return 100 * kGiB; };

  // The storage loop, the health loop and the schedule loop wait on the
  // clock.
  static constexpr size_t kTimers = 3;

  void SetUp() override {
    LoopsTest::SetUp();
    SetConf([](conf::Conf&) {});
    d_.Wall = &clock_;
    d_.RecLoopTime = &clock_;
    d_.DiskSpace = [this](const std::string&) -> common::Result<diskUsage> {
      std::lock_guard lock(freeMu_);
      return diskUsage{free_(), 500 * kGiB};
    };
  }

  // Paths "cam" and "old" record into dir/rec/<path>/<unix seconds>.mp4;
  // `change` sets the rest.
  void SetConf(const std::function<void(conf::Conf&)>& change) {
    auto c = std::make_shared<conf::Conf>(conf::Conf::WithDefaults());
    for (const char* name : {"cam", "old"}) c->Paths[name].RecordPath = (dir_ / "rec" / "%path" / "%s").string();
    change(*c);
    c->OptionalPaths.emplace();
    for (const auto& [name, pc] : c->Paths) (*c->OptionalPaths)[name];
    parent_.SetConf(c);
  }
  void SetFree(std::function<uint64_t()> f) {
    std::lock_guard lock(freeMu_);
    free_ = std::move(f);
  }

  // A recording of `path` starting `after` past the wall start.
  std::string File(const std::string& path, std::chrono::seconds after, size_t size = 1000) {
    const fs::path f = dir_ / "rec" / path / (std::to_string((kWall + after).time_since_epoch() / 1s) + ".mp4");
    fs::create_directories(f.parent_path());
    std::ofstream(f) << std::string(size, 'x');
    return f.string();
  }
  size_t Count(const std::string& path) {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dir_ / "rec" / path, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  void Start() {
    ASSERT_TRUE(d_.Initialize());
    ASSERT_GE(clock_.AwaitArmed(kTimers), kTimers);
  }
  void Step(std::chrono::nanoseconds step) {
    clock_.Advance(step);
    ASSERT_GE(clock_.AwaitArmed(kTimers), kTimers);
  }
};

// "Jan 2 03:05" as the cleanup's message writes a start.
std::string shortTime(TimePoint t) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto f = common::LocalTime::In(t).Fields();
  return common::Sprintf("%s %d %02d:%02d", months[f.Month - 1], f.Day, f.Hour, f.Minute);
}

TEST_F(StorageLoopTest, PageShowsSizesClipsAndSamples) {
  SetConf([](conf::Conf& c) { c.Paths["cam"].Record = true; });
  File("cam", 0s, 300);
  File("cam", 60s, 200);  // being written: counted all the same
  File("old", 0s, 50);
  fs::create_directories(dir_ / "clips" / "0123456789abcdef");
  std::ofstream(dir_ / "clips" / "0123456789abcdef" / "clip.mp4") << std::string(70, 'c');
  std::ofstream(dir_ / "clips" / "0123456789abcdef" / "thumb.jpg") << std::string(5, 'j');
  Start();

  auto j = Get("/api/storage").JSON();
  EXPECT_EQ(j["dir"], (dir_ / "rec").string());
  EXPECT_EQ(j["free"], 100 * kGiB);
  EXPECT_EQ(j["total"], 500 * kGiB);
  EXPECT_EQ(j["paths"], nlohmann::json::parse(R"({"cam":500,"old":50})"));
  EXPECT_EQ(j["clips"], 75);
  EXPECT_EQ(j["cleanup"], false);
  EXPECT_EQ(j["cleanupMinFreeGB"], 50.0);
  ASSERT_EQ(j["samples"].size(), 1u);
  EXPECT_EQ(j["samples"][0]["free"], 100 * kGiB);
  EXPECT_EQ(j["samples"][0]["recordings"], 550);

  // Checks every 120 s; a sample only once the newest is 299 s old, so on
  // every third check.
  const size_t want[] = {1, 1, 2, 2, 2, 3};
  for (size_t n : want) {
    Step(120s);
    EXPECT_EQ(Get("/api/storage").JSON()["samples"].size(), n);
  }
  // Nothing is deleted while "recordCleanup" is off, however full the disk.
  SetFree([] { return uint64_t{0}; });
  Step(120s);
  EXPECT_EQ(Count("cam") + Count("old"), 3u);
  EXPECT_TRUE(NewEvents().empty());
}

TEST_F(StorageLoopTest, CleanupDeletesTheOldestUnkeptFinishedFiles) {
  SetConf([](conf::Conf& c) {
    c.Paths["cam"].Record = true;
    c.RecordCleanup = true;
    c.RecordCleanupMinFreeGB = 1;
  });
  const std::string old0 = File("old", 0s);
  const std::string old1 = File("old", 60s);  // kept
  const std::string old2 = File("old", 120s);
  const std::string cam0 = File("cam", 130s);
  const std::string cam1 = File("cam", 200s);
  const std::string cam2 = File("cam", 260s);  // being written
  ASSERT_TRUE(d_.updateRecMeta([](recMeta& m) {
    m.Kept["old"].push_back({recTime{kWall + 70s, 0}, recTime{kWall + 80s, 0}});
    return common::Ok();
  }));
  thumbs.put(thumbKey("old", kWall), "jpeg");
  // Enough room once three files are gone.
  SetFree([this] { return Count("old") + Count("cam") <= 3 ? kGiB : kGiB - 1; });
  Start();

  EXPECT_FALSE(fs::exists(old0));
  EXPECT_TRUE(fs::exists(old1));
  EXPECT_FALSE(fs::exists(old2));
  EXPECT_FALSE(fs::exists(cam0));
  EXPECT_TRUE(fs::exists(cam1));
  EXPECT_TRUE(fs::exists(cam2));
  EXPECT_EQ(thumbs.size(), 0u);
  const std::string msg = "disk almost full: 3 old recording files deleted (3 KB, from " + shortTime(kWall) + " to " +
                          shortTime(kWall + 130s) + "), 1.0 GB free now";
  EXPECT_EQ(NewEvents(), std::vector<std::string>{"warn " + msg});
  EXPECT_EQ(log_.Count("warn [dashboard] " + msg), 1);
  // The sample holds the free space after the cleanup.
  EXPECT_EQ(Get("/api/storage").JSON()["samples"][0]["free"], kGiB);

  // Room enough: nothing more goes, and nothing is said.
  Step(120s);
  EXPECT_TRUE(fs::exists(cam1));
  EXPECT_TRUE(NewEvents().empty());

  // Only kept files and the one being written remain: an error on each
  // check while it lasts.
  fs::remove(cam1);
  SetFree([] { return uint64_t{5} << 20; });
  const std::string full =
      "error disk almost full (5 MB free) and no old recording can be deleted (the others are kept or being recorded)";
  Step(120s);
  EXPECT_EQ(NewEvents(), std::vector<std::string>{full});
  Step(120s);
  EXPECT_EQ(NewEvents(), std::vector<std::string>{full});
  EXPECT_TRUE(fs::exists(old1));
  EXPECT_TRUE(fs::exists(cam2));
}

TEST_F(StorageLoopTest, AtMost200FilesPerCheck) {
  SetConf([](conf::Conf& c) {
    c.RecordCleanup = true;
    c.RecordCleanupMinFreeGB = 1;
  });
  for (int i = 0; i < 250; ++i) File("old", std::chrono::seconds(i), 10);
  SetFree([] { return uint64_t{0}; });
  Start();
  EXPECT_EQ(Count("old"), 50u);
  // The oldest went first.
  EXPECT_FALSE(fs::exists(dir_ / "rec" / "old" / (std::to_string((kWall + 199s).time_since_epoch() / 1s) + ".mp4")));
  EXPECT_TRUE(fs::exists(dir_ / "rec" / "old" / (std::to_string((kWall + 200s).time_since_epoch() / 1s) + ".mp4")));
  Step(120s);
  EXPECT_EQ(Count("old"), 0u);
}

TEST_F(StorageLoopTest, UnreadableDiskSkipsTheCheck) {
  SetConf([](conf::Conf& c) {
    c.RecordCleanup = true;
    c.RecordCleanupMinFreeGB = 1;
  });
  File("old", 0s);
  d_.DiskSpace = [](const std::string&) -> common::Result<diskUsage> { return common::Fail("statvfs: broken"); };
  Start();
  EXPECT_EQ(Count("old"), 1u);
  auto j = Get("/api/storage").JSON();
  EXPECT_EQ(j["samples"].size(), 0u);
  EXPECT_EQ(j["free"], 0);
  EXPECT_EQ(j["total"], 0);
  EXPECT_EQ(j["paths"]["old"], 1000);
}

TEST_F(StorageLoopTest, HealthAlertsAStalledRecordingOnce) {
  SetConf([](conf::Conf& c) {
    c.Paths["cam"].Record = true;
    c.Paths["cam"].Label = "Main camera";
  });
  const std::string cam = File("cam", 0s, 100);
  paths_.list.Items = {testing::LivePath("cam", 0)};
  Start();
  const std::string alert =
      "recording of \"Main camera\" stopped writing: nothing new for 30 s while the source is connected (the source "
      "may send nothing, or the disk is full or too slow: check the picture and the Events)";
  for (int i = 0; i < 6; ++i) Step(5s);
  EXPECT_TRUE(NewEvents().empty());
  Step(5s);
  EXPECT_EQ(NewEvents(), std::vector<std::string>{"error " + alert});
  EXPECT_EQ(log_.Count("error [dashboard] " + alert), 1);
  EXPECT_TRUE(d_.isLocalAlert(alert));
  auto health = Get("/api/recorder").JSON()["health"];
  EXPECT_EQ(health["warnings"]["cam"], "Not writing: nothing new for 30 s");
  EXPECT_EQ(health["free"], 100 * kGiB);

  std::ofstream(cam, std::ios::app) << "more";
  Step(5s);
  EXPECT_EQ(NewEvents(), std::vector<std::string>{"info recording of \"Main camera\" is writing again"});
  EXPECT_EQ(Get("/api/recorder").JSON()["health"]["warnings"], nlohmann::json::object());
}

}  // namespace
}  // namespace velm::dashboard
