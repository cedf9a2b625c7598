// The record cleaner's pass with and without the recordings library's kept
// check: 10 paths of 1,001 segments each (10,000 expired, the newest of each
// path still being written), and a recording.json of 1,000 kept ranges that
// keep none of them. The target: the pass with the check within 1.5 times
// the pass without it.
//
//   cmake --build build/debug --target record_cleaner_keep_bench
//   build/debug/bench/record_cleaner_keep_bench
//
// Pass/0 is without `Keep`, Pass/1 with `KeptChecker` of the configuration
// file. Each iteration makes the files anew (not timed) and times one pass:
// from the cleaner's start to its first wait. KeepCall is the cost of one
// question to the check. TMPDIR=/dev/shm keeps the disk's noise out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/conf/path.hpp"
#include "internal/dashboard/rec_meta.hpp"
#include "internal/recordcleaner/recordcleaner.hpp"
#include "internal/recordstore/path.hpp"

namespace {

using namespace velm;
using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

constexpr int kPaths = 10;
constexpr int kSegmentsPerPath = 1001;
constexpr int kRanges = 1000;

// Fixed "now", and a first wait that tells the benchmark the pass is over.
class PassClock final : public recordcleaner::Clock {
 public:
  explicit PassClock(TimePoint now) : now_(now) {}
  TimePoint Now() override { return now_; }
  common::Task<void> Sleep(std::chrono::nanoseconds) override {
    if (!told_) {
      told_ = true;
      done.set_value();
    }
    co_await never_.WaitUntil([] { return false; });
  }
  std::promise<void> done;

 private:
  TimePoint now_;
  bool told_ = false;
  common::WaiterList never_;
};

struct Fixture {
  std::filesystem::path dir;
  conf::PathMap paths;
  TimePoint now = std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now());

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velm-cleaner-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    for (int p = 0; p < kPaths; ++p) {
      conf::Path pc = conf::Path::WithDefaults();
      pc.RecordPath = (dir / "rec/%path/%Y-%m-%d_%H-%M-%S-%f").string();
      pc.RecordDeleteAfter = std::chrono::hours(1);
      paths.emplace("cam" + std::to_string(p), pc);
    }
    // Kept ranges of the same paths, a day after every recording.
    dashboard::recMeta m;
    for (int i = 0; i < kRanges; ++i) {
      const TimePoint start = now + std::chrono::hours(24) + std::chrono::seconds(10 * i);
      m.Kept["cam" + std::to_string(i % kPaths)].push_back({{start, 0}, {start + 5s, 0}});
    }
    std::ofstream(dir / "recording.json") << dashboard::encodeRecMeta(m);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }

  // Segments 10 s apart, ending two days ago; the newest of each path is
  // written now.
  void MakeSegments() {
    const TimePoint first = now - std::chrono::hours(48) - std::chrono::seconds(10 * kSegmentsPerPath);
    for (const auto& [name, pc] : paths) {
      std::filesystem::create_directories(dir / "rec" / name);
      for (int i = 0; i < kSegmentsPerPath; ++i) {
        const std::string file =
            recordstore::Path{{first + std::chrono::seconds(10 * i), 0}, name}.Encode(pc.RecordPath + ".mp4");
        std::ofstream(file) << "x";
      }
    }
  }
};

void Pass(benchmark::State& state) {
  const bool keep = state.range(0) != 0;
  Fixture f;
  common::Runtime rt(2);
  for (auto _ : state) {
    f.MakeSegments();
    PassClock clock(f.now);
    recordcleaner::Cleaner c(rt);
    c.PathConfs = f.paths;
    c.Time = &clock;
    if (keep) c.Keep = dashboard::KeptChecker((f.dir / "velmlive.yml").string(), [&] { return f.now; });
    const auto t0 = std::chrono::steady_clock::now();
    c.Initialize();
    clock.done.get_future().wait();
    const auto t1 = std::chrono::steady_clock::now();
    c.Close();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  size_t left = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(f.dir / "rec")) left += e.is_regular_file();
  state.counters["files_left"] = static_cast<double>(left);
  state.counters["segments_per_s"] = benchmark::Counter(static_cast<double>(kPaths * (kSegmentsPerPath - 1)),
                                                        benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(Pass)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// One question of the cleaner to the kept check (an unchanged file: one
// status read and the ranges of the path).
void KeepCall(benchmark::State& state) {
  Fixture f;
  auto keep = dashboard::KeptChecker((f.dir / "velmlive.yml").string(), [&] { return f.now; });
  const TimePoint start = f.now - std::chrono::hours(49);
  int64_t kept = 0;
  for (auto _ : state) kept += keep("cam3", start, start + 10s) ? 1 : 0;
  state.counters["kept"] = static_cast<double>(kept);
}
BENCHMARK(KeepCall)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
