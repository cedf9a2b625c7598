// The dashboard's storage check and recording-health loop against plain
// listings of the same folders.
//
//   cmake --preset bench && cmake --build build/bench --target rec_storage_bench
//   TMPDIR=/dev/shm build/bench/bench/rec_storage_bench
//
// StorageCheck: one storage check over 10 paths of 1,000 segments (the
// listing for the storage page's sample included, so the dearest kind of
// check), driven through the dashboard's loop on a manual clock. Find: `find
// <folder> -printf '%s\n'` over the same tree, the same sizes read by a
// program made for it. The target: StorageCheck within twice Find.
//
// HealthMinute: the CPU time (every thread of the process) of one minute of
// the health loop, 12 checks, with 20 recording paths of 100 segments each;
// ListEvery5s: 12 listings of those 20 folders, what any watcher of the
// files would spend at least.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/random.hpp"
#include "internal/dashboard/test_util.hpp"

extern char** environ;

namespace {

using namespace velm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder of `paths` paths with `segments` small recordings each, one a
// minute from 2024-01-01 00:00.
struct Tree {
  fs::path dir;
  Tree(int paths, int segments) {
    dir = fs::temp_directory_path() / ("velm-bench-" + common::RandomHex(6));
    for (int p = 0; p < paths; ++p) {
      const fs::path folder = dir / "rec" / ("p" + std::to_string(p));
      fs::create_directories(folder);
      for (int s = 0; s < segments; ++s) {
        char name[64];
        std::snprintf(name, sizeof name, "2024-01-%02d_%02d-%02d-00-000000.mp4", 1 + s / 1440, (s / 60) % 24, s % 60);
        std::ofstream(folder / name) << std::string(1000, 'x');
      }
    }
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// A dashboard over the tree whose recording loops run on `clock`.
struct Bench {
  common::Runtime rt{2};
  common::ManualClock clock;
  common::ManualClock others;
  loghub::Hub hub;
  dashboard::testing::FakeParent parent;
  dashboard::testing::FakePathManager pm;
  dashboard::Dashboard d;

  Bench(const Tree& t, int paths, bool record) {
    auto c = std::make_shared<conf::Conf>(conf::Conf::WithDefaults());
    c->OptionalPaths.emplace();
    for (int p = 0; p < paths; ++p) {
      const std::string name = "p" + std::to_string(p);
      auto& pc = c->Paths[name];
      pc.RecordPath = (t.dir / "rec" / "%path" / "%Y-%m-%d_%H-%M-%S-%f").string();
      pc.Record = record;
      (*c->OptionalPaths)[name];
      defs::APIPath live;
      live.Name = name;
      live.Online = true;
      pm.list.Items.push_back(live);
    }
    parent.conf = c;
    d.Runtime = &rt;
    d.Address = "127.0.0.1:0";
    d.ReadTimeout = 10s;
    d.WriteTimeout = 10s;
    d.LogHub = &hub;
    d.PathManager = &pm;
    d.Parent = &parent;
    d.LoopTime = &others;
    d.Wall = &clock;
    d.RecLoopTime = &clock;
    d.ConfPath = (t.dir / "velm.yml").string();
    if (!d.Initialize()) std::abort();
    clock.AwaitArmed(2);
  }
  ~Bench() { d.Close(); }

  // Moves the clock and waits until the loops it woke wait again.
  void Step(std::chrono::nanoseconds step) {
    clock.Advance(step);
    clock.AwaitArmed(2);
  }
};

void BM_StorageCheck(benchmark::State& state) {
  Tree t(10, 1000);
  Bench b(t, 10, false);
  // 300 s apart, every check takes a sample too.
  for (auto _ : state) b.Step(300s);
  state.counters["files"] = 10000;
}
BENCHMARK(BM_StorageCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Find(benchmark::State& state) {
  Tree t(10, 1000);
  const std::string folder = (t.dir / "rec").string();
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"find", folder.c_str(), "-printf", "%s\n", nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "find", &fa, nullptr, const_cast<char* const*>(argv), environ) != 0) std::abort();
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  state.counters["files"] = 10000;
}
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HealthMinute(benchmark::State& state) {
  Tree t(20, 100);
  Bench b(t, 20, true);
  for (auto _ : state) {
    for (int i = 0; i < 12; ++i) b.Step(5s);
  }
}
BENCHMARK(BM_HealthMinute)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_ListEvery5s(benchmark::State& state) {
  Tree t(20, 100);
  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(t.dir / "rec")) folders.push_back(e.path());
  for (auto _ : state) {
    size_t n = 0;
    for (int i = 0; i < 12; ++i) {
      for (const auto& folder : folders) {
        for (const auto& e : fs::directory_iterator(folder)) {
          benchmark::DoNotOptimize(e.path());
          ++n;
        }
      }
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ListEvery5s)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
