// The fixture of the second copy's and the re-compression's loop tests: a
// dashboard whose two loops run on a manual clock (also the wall), over
// recordings of the path "cam" in dir/rec and clips in dir/clips, copying to
// dir/copy through a copy function that the test can make fail.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/blocking.hpp"
#include "internal/dashboard/loops_test_util.hpp"
#include "internal/dashboard/rec_copy.hpp"
#include "platform/file_copy.hpp"

namespace velm::dashboard::testing {

inline std::string readAll(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

inline void writeText(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class RecCopyLoopTest : public LoopsTest {
 protected:
  common::ManualClock clock_;
  std::mutex mu_;
  std::set<std::string> failing_;       // file names whose copy fails
  std::map<std::string, int> tries_;    // copies tried, by file name
  uint64_t free_ = 0;                   // 0: unknown
  static constexpr size_t kTimers = 2;  // the re-compression and copy loops

  void SetUp() override {
    LoopsTest::SetUp();
    SetRec([](conf::Conf&) {});
    d_.RecCopyTime = &clock_;
    d_.DiskSpace = [this](const std::string&) -> common::Result<diskUsage> {
      std::lock_guard lock(mu_);
      if (free_ == 0) return common::Fail("statvfs: unknown");
      return diskUsage{free_, 1 << 30};
    };
    d_.CopyFile = [this](const std::string& src, const std::string& dst) -> common::Status {
      const std::string name = std::filesystem::path(src).filename().string();
      {
        std::lock_guard lock(mu_);
        tries_[name]++;
        if (failing_.contains(name)) return common::Fail("open " + dst + ".copying: read-only file system");
      }
      return copyFileAtomic(src, dst);
    };
    std::filesystem::create_directories(dir_ / "copy");
  }
  void SetRec(const std::function<void(conf::Conf&)>& change) {
    SetConf([&](conf::Conf& c) {
      c.Paths["cam"].RecordPath = (dir_ / "rec" / "%path" / "%s").string();
      c.Paths["cam"].RecordFormat = "fmp4";
      change(c);
      c.OptionalPaths.emplace();
      for (const auto& [name, pc] : c.Paths) (*c.OptionalPaths)[name];
    });
  }
  void Fail(const std::set<std::string>& names) {
    std::lock_guard lock(mu_);
    failing_ = names;
  }
  int Tries(const std::string& name) {
    std::lock_guard lock(mu_);
    return tries_[name];
  }
  void SetFree(uint64_t n) {
    std::lock_guard lock(mu_);
    free_ = n;
  }
  // The file name of a recording that started `start` s after 2023-11-14
  // 22:13:20 UTC (ten digits of Unix time, as "%s" writes them).
  static std::string Name(int start) { return std::to_string(1'700'000'000 + start) + ".mp4"; }
  // A finished recording of "cam" holding `content` that started `start` s
  // after that and was last written `age` before the manual wall time.
  std::string RecOf(int start, std::chrono::seconds age, const std::string& content) {
    const std::filesystem::path f = dir_ / "rec" / "cam" / Name(start);
    writeText(f, content);
    EXPECT_TRUE(platform::SetModified(f.string(), clock_.WallNow() - age));
    return f.string();
  }
  std::string Rec(int start, std::chrono::seconds age, size_t size = 1000) {
    return RecOf(start, age, std::string(size, 'r'));
  }
  void CopyTo(const std::string& folder, bool on = true) {
    ASSERT_TRUE(common::RunBlocking(rt_, common::OffPool([&] {
                                      return d_.updateRecMeta([&](recMeta& m) {
                                        m.Copy = recCopy{on, folder};
                                        return common::Ok();
                                      });
                                    })));
  }
  void StartLoops() {
    d_.Wall = &clock_;
    ASSERT_TRUE(d_.Initialize());
    ASSERT_GE(clock_.AwaitArmed(kTimers), kTimers);
  }
  // One pass of each loop: returns once both wait again.
  void Pass(std::chrono::nanoseconds step = std::chrono::seconds(60)) {
    clock_.Advance(step);
    ASSERT_GE(clock_.AwaitArmed(kTimers), kTimers);
  }
  std::vector<std::string> Events(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : d_.Events().Since(0)) {
      if (e.Message.starts_with(prefix)) out.push_back(e.Message);
    }
    return out;
  }
  std::filesystem::path Copy(const std::string& rel) { return dir_ / "copy" / rel; }
};

}  // namespace velm::dashboard::testing
