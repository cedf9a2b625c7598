// Many publishers and readers joining and leaving while the settings are
// reloaded: once the manager has closed, no path, stream or task is left.
// Also run under ThreadSanitizer (scripts/test.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "common/runtime.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/core/test_util.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "rtsplib/format/g711.hpp"

namespace velm::core {
namespace {

namespace fmt = rivelka::format;

// Publisher and reader coroutines run on a four-thread runtime while the test thread pushes new
// settings into the manager. Each accepted request leaves a weak pointer in a shared,
// mutex-guarded list, which observes the path or stream without keeping it alive. The test waits
// for every coroutine, closes the manager and leaves the inner scope, and only then checks that
// those pointers have expired.
class Quiet final : public logger::Writer {
 public:
  [[nodiscard]] bool Enabled(logger::Level) const override { return false; }
  void LogText(logger::Level, std::string_view) override {}
};

class Pub final : public defs::Publisher {
 public:
  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {.Type = "rtmpConn", .ID = "x"}; }
  void Close() override { closed = true; }
  [[nodiscard]] bool Enabled(logger::Level) const override { return false; }
  void LogText(logger::Level, std::string_view) override {}
  std::atomic<bool> closed{false};
};

class Rdr final : public defs::Reader {
 public:
  [[nodiscard]] defs::APIPathReader APIReaderDescribe() const override { return {.Type = "rtmpConn", .ID = "y"}; }
  void Close() override { closed = true; }
  [[nodiscard]] bool Enabled(logger::Level) const override { return false; }
  void LogText(logger::Level, std::string_view) override {}
  std::atomic<bool> closed{false};
};

using test_util::G711Desc;

// The generation picks which kind of reload follows. MaxReaders is 5 for generations 2 and 5 and 0
// for the others up to 6, so 0 to 1 and 3 to 4 change only RecordPath, while 1 to 2, 2 to 3, 4 to
// 5 and 5 to 6 change the reader limit too.
conf::PathMap Confs(int generation) {
  conf::PathMap confs;
  auto add = [&](const std::string& name) {
    conf::Path p = conf::Path::WithDefaults();
    p.Name = name;
    if (name.starts_with("~")) p.Regexp = *conf::PathRegexp::Compile(name.substr(1));
    p.RecordPath = "/tmp/rec" + std::to_string(generation) + "/%path";  // updated in place
    p.MaxReaders = generation % 3 == 2 ? 5 : 0;                          // re-creates
    confs[name] = p;
  };
  for (int i = 0; i < 5; ++i) add("s" + std::to_string(i));
  add("~^p(\\d+)$");
  return confs;
}

TEST(PathManagerStress, JoinAndLeaveDuringReloads) {
  constexpr int kPublishers = 50;
  constexpr int kReaders = 500;
  // Requests carry raw pointers to these objects, so they are declared outside the inner scope and
  // outlive the manager and the runtime.
  std::vector<std::unique_ptr<Pub>> pubs;
  std::vector<std::unique_ptr<Rdr>> rdrs;
  for (int i = 0; i < kPublishers; ++i) pubs.push_back(std::make_unique<Pub>());
  for (int i = 0; i < kReaders; ++i) rdrs.push_back(std::make_unique<Rdr>());

  std::mutex seen_mutex;
  std::vector<std::weak_ptr<defs::Path>> paths_seen;
  std::vector<std::weak_ptr<stream::Stream>> streams_seen;
  std::atomic<int> published{0};
  std::atomic<int> read{0};

  Quiet log;
  {
    // Declared before the manager, which keeps a pointer to it, and therefore destroyed after it.
    common::Runtime rt(4);
    PathManager pm;
    pm.PathConfs = Confs(0);
    pm.Parent = &log;
    pm.Runtime = &rt;
    pm.Initialize();

    // Even numbers share the five fixed names and odd ones the seven names served by the
    // expression: 6 gives "s1", 9 gives "p2". Several publishers thus compete for each name.
    auto name = [](int i) { return i % 2 == 0 ? "s" + std::to_string(i % 5) : "p" + std::to_string(i % 7); };
    std::vector<std::future<void>> tasks;
    for (int i = 0; i < kPublishers; ++i) {
      auto run = [&, i]() -> common::Task<void> {
        for (int round = 0; round < 3; ++round) {
          // Requests are built apart: g++ 12 mishandles aggregates built
          // inside a co_await expression.
          defs::PathAddPublisherReq req{.Author = pubs[static_cast<size_t>(i)].get(),
                                        .Desc = G711Desc(),
                                        .AccessRequest = {.Name = name(i), .Publish = true}};
          auto res = co_await pm.AddPublisher(std::move(req));
          // A refusal is a normal outcome under this contention, so the publisher just tries its
          // next round.
          if (!res) continue;
          ++published;
          {
            std::lock_guard lock(seen_mutex);
            paths_seen.push_back(res->Path);
          }
          defs::PathRemovePublisherReq leave{.Author = pubs[static_cast<size_t>(i)].get()};
          // The result still holds the path here, so the call has a live object even if a reload
          // has replaced that path meanwhile.
          co_await res->Path->RemovePublisher(leave);
        }
      };
      // The closure is moved into co_spawn, which keeps it alive while the coroutine runs; the
      // captures would dangle if it died with this loop iteration.
      tasks.push_back(common::asio::co_spawn(rt.Context(), std::move(run), common::asio::use_future));
    }
    for (int i = 0; i < kReaders; ++i) {
      auto run = [&, i]() -> common::Task<void> {
        defs::PathAddReaderReq req{.Author = rdrs[static_cast<size_t>(i)].get(), .AccessRequest = {.Name = name(i)}};
        auto res = co_await pm.AddReader(std::move(req));
        if (!res) co_return;
        ++read;
        {
          std::lock_guard lock(seen_mutex);
          paths_seen.push_back(res->Path);
          streams_seen.push_back(res->Stream);
        }
        defs::PathRemoveReaderReq leave{.Author = rdrs[static_cast<size_t>(i)].get()};
        co_await res->Path->RemoveReader(leave);
      };
      tasks.push_back(common::asio::co_spawn(rt.Context(), std::move(run), common::asio::use_future));
    }
    for (int g = 1; g <= 6; ++g) pm.ReloadPathConfs(Confs(g));
    auto list = [&]() -> common::Task<void> { (void)co_await pm.APIPathsList(); };
    tasks.push_back(common::asio::co_spawn(rt.Context(), std::move(list), common::asio::use_future));
    // Waits for each coroutine and rethrows what it threw, before the locals they capture by
    // reference go away.
    for (auto& t : tasks) t.get();

    pm.Close();
  }
  // Without a single publish, the loops below could pass on empty lists.
  EXPECT_GT(published.load(), 0);
  for (const auto& p : paths_seen) EXPECT_TRUE(p.expired());
  for (const auto& s : streams_seen) EXPECT_TRUE(s.expired());
}

}  // namespace
}  // namespace velm::core
