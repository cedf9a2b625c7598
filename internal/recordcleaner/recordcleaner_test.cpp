#include "internal/recordcleaner/recordcleaner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "common/test_util.hpp"
#include "internal/conf/conf.hpp"
#include "internal/recordcleaner/factory.hpp"
#include "internal/recordstore/path.hpp"
#include "internal/recordstore/test_util.hpp"

namespace velm::recordcleaner {
namespace {

using common::testing::Collected;
using recordstore::testing::TempDir;
using namespace std::chrono;
using namespace std::chrono_literals;

// A clock that moves only when the test says so. Every Sleep is recorded
// with the duration asked for.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint now) : now_(now) {}

  TimePoint Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  common::Task<void> Sleep(nanoseconds d) override {
    const TimePoint until = Now() + duration_cast<TimePoint::duration>(d);
    deadlines.Add(until);
    sleeps.Add(d);
    auto reached = [this, until] {
      std::lock_guard lock(mutex_);
      return now_ >= until;
    };
    co_await waiters_.WaitUntil(std::move(reached));
  }
  void Advance(nanoseconds d) {
    waiters_.Update([&] {
      std::lock_guard lock(mutex_);
      now_ += duration_cast<TimePoint::duration>(d);
    });
  }

  // Each Sleep's duration, and the time at which it ends.
  Collected<nanoseconds> sleeps;
  Collected<TimePoint> deadlines;

 private:
  std::mutex mutex_;
  TimePoint now_;
  common::WaiterList waiters_;
};

// Every line the cleaner logs.
class Lines final : public logger::Writer {
 public:
  [[nodiscard]] bool Enabled(logger::Level) const override { return true; }
  void LogText(logger::Level, std::string_view text) override { lines.Add(std::string(text)); }
  Collected<std::string> lines;
};

conf::Path Conf(const TempDir& dir, std::chrono::nanoseconds delete_after,
                const std::string& pattern = "%path/%Y-%m-%d_%H-%M-%S-%f%z") {
  conf::Path p = conf::Path::WithDefaults();
  p.RecordPath = dir / pattern;
  p.RecordDeleteAfter = delete_after;
  return p;
}

// The file of a segment of `name` that starts at t.
std::string Segment(const TempDir& dir, const conf::Path& pc, const std::string& name, TimePoint t) {
  const std::string file = recordstore::Path{{t, 0}, name}.Encode(pc.RecordPath + ".mp4");
  dir.Touch(file.substr(dir.Path().size() + 1));
  return file.substr(dir.Path().size() + 1);
}

void SetModified(const TempDir& dir, const std::string& rel, TimePoint t) {
  const auto s = duration_cast<seconds>(t.time_since_epoch());
  const timespec times[2] = {{s.count(), 0}, {s.count(), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / rel).c_str(), times, 0), 0);
}

struct Fixture {
  common::Runtime runtime{2};
  TempDir dir;
  // The fake wall clock starts at the real one: fresh files were written "now".
  FakeClock clock{floor<seconds>(system_clock::now())};
  Lines log;
  Cleaner cleaner{runtime};

  explicit Fixture(conf::PathMap paths) {
    cleaner.PathConfs = std::move(paths);
    cleaner.Parent = &log;
    cleaner.Time = &clock;
  }
  ~Fixture() {
    cleaner.Close();
    runtime.Stop();
  }
  TimePoint Now() { return clock.Now(); }
  // Starts the cleaner and waits until its first pass is over.
  void Start() {
    cleaner.Initialize();
    clock.sleeps.WaitFor(1);
  }
  // Moves the clock on and waits until the pass it causes is over (the
  // cleaner asked for its next sleep).
  void Pass(nanoseconds advance) {
    const size_t n = clock.sleeps.Now().size();
    clock.Advance(advance);
    clock.sleeps.WaitFor(n + 1);
  }
};

TEST(Cleaner, Period) {
  struct Case {
    std::vector<nanoseconds> delete_after;
    nanoseconds want;
  };
  const Case cases[] = {
      {{1h, 24h}, 30min},
      {{1h, 24h, 40min}, 20min},
      {{0s, 2h}, 30min},
      {{0s}, 30min},
      {{-1h, 50min}, 25min},  // a negative value is never
      {{1s}, 500ms},
      {{1ns + 2ns}, 1ns},  // halves truncate
  };
  for (const auto& c : cases) {
    conf::PathMap paths;
    for (size_t i = 0; i < c.delete_after.size(); ++i) {
      conf::Path p = conf::Path::WithDefaults();
      p.RecordDeleteAfter = c.delete_after[i];
      paths.emplace("p" + std::to_string(i), std::move(p));
    }
    EXPECT_EQ(Period(paths), c.want);
    Fixture f(paths);
    f.Start();
    EXPECT_EQ(f.clock.sleeps.Now().front(), c.want);
  }
}

TEST(Cleaner, DeletesEndedSegmentsOnly) {
  TempDir* dir = nullptr;
  conf::PathMap paths;
  Fixture f(paths);
  dir = &f.dir;
  const conf::Path pc = Conf(*dir, 1h);
  const TimePoint now = f.Now();
  const std::string s1 = Segment(*dir, pc, "cam", now - 3h);
  const std::string s2 = Segment(*dir, pc, "cam", now - 2h);
  const std::string s3 = Segment(*dir, pc, "cam", now - 61min);  // ended a minute ago
  const std::string s4 = Segment(*dir, pc, "cam", now - 1min);   // being written
  // A path whose only segment started long ago and stopped being written.
  const std::string old = Segment(*dir, pc, "gone", now - 5h);
  SetModified(*dir, old, now - 4h);
  // A path whose segment started long ago and is still being written.
  const std::string long_running = Segment(*dir, pc, "long", now - 30h);
  // Negative and zero: never.
  const std::string neg = Segment(*dir, pc, "neg", now - 30h);
  SetModified(*dir, neg, now - 29h);
  const std::string zero = Segment(*dir, pc, "zero", now - 30h);
  SetModified(*dir, zero, now - 29h);

  conf::PathMap confs;
  for (const std::string name : {"cam", "gone", "long"}) confs.emplace(name, pc);
  confs.emplace("neg", Conf(*dir, -1h));
  confs.emplace("zero", Conf(*dir, 0s));
  f.cleaner.PathConfs = confs;
  f.Start();

  EXPECT_FALSE(dir->Exists(s1));
  EXPECT_FALSE(dir->Exists(s2));
  EXPECT_TRUE(dir->Exists(s3));
  EXPECT_TRUE(dir->Exists(s4));
  EXPECT_TRUE(dir->Exists(long_running));
  EXPECT_TRUE(dir->Exists(neg));
  EXPECT_TRUE(dir->Exists(zero));
  // The last segment of "gone" went, and its folder after it.
  EXPECT_FALSE(dir->Exists(old));
  EXPECT_FALSE(dir->Exists("gone"));
  const auto lines = f.log.lines.Now();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[record cleaner]removing " + (*dir / s1));
  EXPECT_EQ(lines[1], "[record cleaner]removing " + (*dir / s2));
  EXPECT_EQ(lines[2], "[record cleaner]removing " + (*dir / old));

  // An hour later the segment that ended a minute before the first pass has
  // expired; the newest has not, as it was written until the first pass.
  f.Pass(30min);
  EXPECT_TRUE(dir->Exists(s3));
  f.Pass(30min);
  EXPECT_FALSE(dir->Exists(s3));
  EXPECT_TRUE(dir->Exists(s4));
  EXPECT_TRUE(dir->Exists(long_running));
  // Half an hour more, and nothing was written since: they have ended an
  // hour ago.
  f.Pass(30min);
  EXPECT_FALSE(dir->Exists(s4));
  EXPECT_FALSE(dir->Exists(long_running));
}

TEST(Cleaner, KeptSegmentsAreAskedAgain) {
  conf::PathMap none;
  Fixture f(none);
  const conf::Path pc = Conf(f.dir, 1h);
  const TimePoint now = f.Now();
  const std::string s1 = Segment(f.dir, pc, "cam", now - 3h);
  const std::string s2 = Segment(f.dir, pc, "cam", now - 2h);
  const std::string s3 = Segment(f.dir, pc, "cam", now - 90min);
  Segment(f.dir, pc, "cam", now - 1min);
  Collected<std::tuple<std::string, TimePoint, TimePoint>> asked;
  f.cleaner.Keep = [&](std::string_view name, TimePoint start, TimePoint end) {
    asked.Add({std::string(name), start, end});
    return start == now - 3h;  // keeps the oldest
  };
  f.cleaner.PathConfs = {{"cam", pc}};
  f.Start();
  EXPECT_TRUE(f.dir.Exists(s1));
  EXPECT_FALSE(f.dir.Exists(s2));
  EXPECT_TRUE(f.dir.Exists(s3));
  f.Pass(30min);
  const auto got = asked.Now();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_tuple(std::string("cam"), now - 3h, now - 2h));
  EXPECT_EQ(got[1], std::make_tuple(std::string("cam"), now - 2h, now - 90min));
  // In the next pass the kept one is asked again, with the start of the
  // segment that follows it now as end.
  EXPECT_EQ(got[2], std::make_tuple(std::string("cam"), now - 3h, now - 90min));
  EXPECT_TRUE(f.dir.Exists(s1));
  EXPECT_TRUE(f.dir.Exists(s3));
}

TEST(Cleaner, OneEmptyFolderPerPass) {
  conf::PathMap none;
  Fixture f(none);
  const conf::Path pc = Conf(f.dir, 1h, "%path/%Y-%m-%d/%H-%M-%S%z");
  const TimePoint now = f.Now();
  f.dir.Mkdir("cam/0-empty-a");
  f.dir.Mkdir("cam/0-empty-b/inner");
  const std::string a = Segment(f.dir, pc, "cam", now - 5h);
  const std::string b = Segment(f.dir, pc, "cam", now - 4h);
  const std::string c = Segment(f.dir, pc, "cam", now - 3h);
  const std::string d = Segment(f.dir, pc, "cam", now - 1min);
  f.cleaner.PathConfs = {{"cam", pc}};
  f.Start();
  EXPECT_FALSE(f.dir.Exists(a));
  EXPECT_FALSE(f.dir.Exists(b));
  EXPECT_TRUE(f.dir.Exists(c));  // ended a minute ago
  EXPECT_FALSE(f.dir.Exists("cam/0-empty-a"));
  EXPECT_TRUE(f.dir.Exists("cam/0-empty-b/inner"));

  f.Pass(2h);  // c expires; the next empty folder in walk order goes
  EXPECT_FALSE(f.dir.Exists(c));
  EXPECT_FALSE(f.dir.Exists("cam/0-empty-b/inner"));
  EXPECT_TRUE(f.dir.Exists("cam/0-empty-b"));
}

TEST(Cleaner, RegexpEntryAndReload) {
  conf::PathMap none;
  Fixture f(none);
  conf::Path rooms = Conf(f.dir, 24h);
  rooms.Name = "~^room/[0-9]+$";
  rooms.Regexp = *conf::PathRegexp::Compile("^room/[0-9]+$");
  const TimePoint now = f.Now();
  const std::string r1 = Segment(f.dir, rooms, "room/1", now - 3h);
  Segment(f.dir, rooms, "room/1", now - 30min);
  const std::string r2 = Segment(f.dir, rooms, "room/2", now - 3h);
  Segment(f.dir, rooms, "room/2", now - 30min);
  const std::string other = Segment(f.dir, rooms, "hall", now - 3h);  // not matched by the expression
  Segment(f.dir, rooms, "hall", now - 30min);
  f.cleaner.PathConfs = {{rooms.Name, rooms}};
  f.Start();
  EXPECT_EQ(f.clock.sleeps.Now().back(), 30min);
  EXPECT_TRUE(f.dir.Exists(r1));

  // A reload runs no pass and starts the period anew from its moment, with
  // the period of the new settings.
  f.clock.Advance(15min);
  conf::Path shorter = rooms;
  shorter.RecordDeleteAfter = 40min;
  f.cleaner.ReloadPathConfs({{rooms.Name, shorter}});
  f.clock.sleeps.WaitFor(2);
  EXPECT_EQ(f.clock.sleeps.Now().back(), 20min);
  EXPECT_EQ(f.clock.deadlines.Now().back(), now + 35min);
  EXPECT_TRUE(f.dir.Exists(r1));
  f.Pass(20min);
  // Each matching path with its own folder; the first empty folder in walk
  // order is not theirs (the root "room" is not empty).
  EXPECT_FALSE(f.dir.Exists(r1));
  EXPECT_FALSE(f.dir.Exists(r2));
  EXPECT_TRUE(f.dir.Exists(other));
}

TEST(Cleaner, BuiltByTheCore) {
  // The core's factory hands the cleaner every path's settings and the
  // core as its log parent; the first pass runs at once, and a reload
  // reaches the running cleaner.
  common::Runtime runtime{2};
  TempDir dir;
  Lines log;
  const conf::Path pc = Conf(dir, 1h);
  const TimePoint now = floor<seconds>(system_clock::now());
  const std::string old = Segment(dir, pc, "cam", now - 3h);
  const std::string newest = Segment(dir, pc, "cam", now - 2h);  // written until now
  auto c = std::make_shared<conf::Conf>();
  c->Paths = {{"cam", pc}};
  core::Services s;
  s.Runtime = &runtime;
  s.Conf = c;
  s.Parent = &log;
  auto comp = NewCleanerFactory()(s);
  ASSERT_TRUE(comp);
  log.lines.WaitFor(1);  // logged as the pass removes the file
  auto next = std::make_shared<conf::Conf>(*c);
  next->Paths.at("cam").RecordDeleteAfter = 24h;
  // Returns once the cleaner has them, which it takes after the pass.
  (*comp)->ReloadPathConfs(next);
  EXPECT_EQ(log.lines.Now(), std::vector<std::string>{"[record cleaner]removing " + (dir / old)});
  EXPECT_FALSE(dir.Exists(old));
  (*comp)->Close();
  runtime.Stop();
  EXPECT_TRUE(dir.Exists(newest));
}

}  // namespace
}  // namespace velm::recordcleaner
