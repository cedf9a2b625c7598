/*
 * Checks the hub through its public methods: ring order and counts, level words, the JSON form,
 * and how both kinds of reader wait, wake and cancel. Tasks run After on a small runtime, while
 * std::async threads call AfterBlocking. That a reader waits is shown by a future still not ready
 * after a short time; the next Add or stop request must then complete it. A default stop token
 * never requests a stop, so a blocking call given one relies on entries alone to return.
 */
#include "internal/loghub/loghub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/runtime.hpp"

namespace velm::loghub {
namespace {

using namespace std::chrono_literals;
namespace asio = common::asio;
using logger::Level;

std::vector<uint64_t> IDs(const std::vector<Entry>& entries) {
  std::vector<uint64_t> ids;
  for (const auto& e : entries) ids.push_back(e.ID);
  return ids;
}

TEST(Hub, KeepsTheLast2000OldestFirstAndCountsAll) {
  Hub hub;
  // One entry more than the ring holds: entry 1 is overwritten, so index i holds ID i + 2. Odd
  // numbers are Warn, 1001 of them against 1000 Info, and the counts still include the overwritten
  // entry.
  for (int i = 1; i <= 2001; ++i) hub.Add(i % 2 == 0 ? Level::Info : Level::Warn, "m" + std::to_string(i));
  const auto all = hub.AfterBlocking(0, {});
  ASSERT_EQ(all.size(), Capacity);
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(all[i].ID, i + 2);
    ASSERT_EQ(all[i].Message, "m" + std::to_string(i + 2));
  }
  // IDs 1999 and 2000 lie in the last two slots and 2001 in slot 0, so the result has to cross the
  // wrap.
  EXPECT_EQ(IDs(hub.AfterBlocking(1998, {})), (std::vector<uint64_t>{1999, 2000, 2001}));
  EXPECT_EQ(hub.Counts(), (std::map<std::string, uint64_t>{{"info", 1000}, {"warn", 1001}}));
}

TEST(Hub, LevelWords) {
  Hub hub;
  // Levels 0 and 9 have no word of their own; with the real Error they make the count of 3.
  for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error, Level{0}, Level{9}}) hub.Add(l, "m");
  std::vector<std::string> words;
  for (const auto& e : hub.AfterBlocking(0, {})) words.push_back(e.Level);
  EXPECT_EQ(words, (std::vector<std::string>{"debug", "info", "warn", "error", "error", "error"}));
  EXPECT_EQ(hub.Counts(), (std::map<std::string, uint64_t>{{"debug", 1}, {"error", 3}, {"info", 1}, {"warn", 1}}));
}

TEST(Hub, EntryJSON) {
  using namespace std::chrono;
  // The time is 14:07:09.25 UTC with an offset of 3600 seconds, so the text shows
  // 15:07:09.25+01:00. The quotes in the message must come out escaped.
  const Entry e{7, common::LocalTime{sys_days{2024y / March / 5} + 14h + 7min + 9s + 250ms, 3600}, "warn",
                "disk \"C:\" low"};
  EXPECT_EQ(e.MarshalJSON().dump(),
            R"({"id":7,"time":"2024-03-05T15:07:09.25+01:00","level":"warn","message":"disk \"C:\" low"})");
}

// Runs `After` as a task of the runtime.
std::future<std::vector<Entry>> SpawnAfter(common::Runtime& rt, Hub& hub, uint64_t id) {
  // After is a member coroutine, so the hub must live until the future is ready.
  return asio::co_spawn(rt.MakeStrand(), hub.After(id), asio::use_future);
}

TEST(Hub, AfterReturnsNewerEntriesAtOnce) {
  common::Runtime rt(2);
  Hub hub;
  for (int i = 0; i < 3; ++i) hub.Add(Level::Info, "m");
  EXPECT_EQ(IDs(SpawnAfter(rt, hub, 1).get()), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(IDs(hub.AfterBlocking(0, {})), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(IDs(hub.Since(2)), (std::vector<uint64_t>{3}));
  EXPECT_TRUE(hub.Since(3).empty());  // never waits
}

TEST(Hub, OneAddWakesEveryWaiter) {
  common::Runtime rt(2);
  Hub hub;
  hub.Add(Level::Info, "first");
  std::vector<std::future<std::vector<Entry>>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(SpawnAfter(rt, hub, 1));
  auto thread = std::async(std::launch::async, [&hub] { return hub.AfterBlocking(1, {}); });
  // Nothing newer yet: every reader waits.
  EXPECT_EQ(thread.wait_for(50ms), std::future_status::timeout);
  // The 50 ms spent on the thread also gave the tasks time to run, so no further wait is needed.
  for (auto& t : tasks) EXPECT_EQ(t.wait_for(0ms), std::future_status::timeout);

  hub.Add(Level::Error, "second");
  for (auto& t : tasks) {
    const auto got = t.get();
    ASSERT_EQ(IDs(got), (std::vector<uint64_t>{2}));
    EXPECT_EQ(got[0].Message, "second");
    EXPECT_EQ(got[0].Level, "error");
  }
  EXPECT_EQ(IDs(thread.get()), (std::vector<uint64_t>{2}));
}

TEST(Hub, AfterAnIDAheadOfTheHubWakesWithNothing) {
  common::Runtime rt(2);
  Hub hub;
  hub.Add(Level::Info, "m");
  // The hub's last ID is 1, so both waits end when 2 arrives; 2 is not above 100, hence the empty
  // lists.
  auto task = SpawnAfter(rt, hub, 100);
  auto thread = std::async(std::launch::async, [&hub] { return hub.AfterBlocking(100, {}); });
  EXPECT_EQ(thread.wait_for(50ms), std::future_status::timeout);
  hub.Add(Level::Info, "m");
  EXPECT_TRUE(task.get().empty());
  EXPECT_TRUE(thread.get().empty());
}

TEST(Hub, CancelledWaitsReturnNothing) {
  common::Runtime rt(2);
  Hub hub;
  hub.Add(Level::Info, "m");

  // A task whose wait is cancelled by a time-out (`||` cancels the loser and
  // waits for it): After returns, with nothing.
  std::promise<std::pair<bool, std::vector<Entry>>> done;
  asio::co_spawn(
      rt.MakeStrand(),
      [&]() -> common::Task<void> {
        using namespace boost::asio::experimental::awaitable_operators;
        bool returned = false;
        // Starts with one entry, so an empty list at the end can only come from After's result.
        std::vector<Entry> got{Entry{}};
        auto wait = [&]() -> common::Task<void> {
          got = co_await hub.After(1);
          returned = true;
        };
        asio::steady_timer timeout(co_await asio::this_coro::executor, 20ms);
        co_await (wait() || timeout.async_wait(asio::use_awaitable));
        done.set_value({returned, got});
      },
      asio::detached);
  // Holds the test here until the task has set the value, as the task works on the test's locals
  // by reference.
  const auto [returned, got] = done.get_future().get();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(got.empty());

  // A thread whose stop was already requested returns at once; one stopped
  // while it waits returns then.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(hub.AfterBlocking(1, stopped.get_token()).empty());
  std::stop_source later;
  auto thread = std::async(std::launch::async, [&] { return hub.AfterBlocking(1, later.get_token()); });
  EXPECT_EQ(thread.wait_for(20ms), std::future_status::timeout);
  later.request_stop();
  EXPECT_TRUE(thread.get().empty());
}

// Writers on several threads, readers polling as tasks: every reader sees
// rising IDs and reaches the last entry.
TEST(Hub, ConcurrentWritersAndReaders) {
  common::Runtime rt(4);
  Hub hub;
  constexpr int kWriters = 4, kPerWriter = 400;
  // 4 writers with 400 entries each make 1600, below Capacity, so no entry is overwritten before a
  // reader gets to it.
  constexpr uint64_t kLast = kWriters * kPerWriter;

  auto reader = [&hub]() -> common::Task<bool> {
    uint64_t last = 0;
    bool rising = true;
    while (last < kLast) {
      for (const auto& e : co_await hub.After(last)) {
        rising = rising && e.ID > last;
        // Carried into the next check and the next After call, so a repeated or older ID would
        // turn rising false.
        last = e.ID;
      }
    }
    co_return rising;
  };
  std::vector<std::future<bool>> readers;
  // The lambda object must outlive its tasks: a coroutine lambda reaches its captures through that
  // object, also after a suspension.
  for (int i = 0; i < 3; ++i) readers.push_back(asio::co_spawn(rt.MakeStrand(), reader(), asio::use_future));
  auto blocking = std::async(std::launch::async, [&hub] {
    uint64_t last = 0;
    while (last < kLast) {
      for (const auto& e : hub.AfterBlocking(last, {})) last = e.ID;
    }
    return last;
  });

  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&hub] {
      for (int i = 0; i < kPerWriter; ++i) hub.Add(Level::Info, "m");
      (void)hub.Counts();
    });
  }
  for (auto& t : writers) t.join();
  for (auto& r : readers) EXPECT_TRUE(r.get());
  EXPECT_EQ(blocking.get(), kLast);
  EXPECT_EQ(hub.Counts().at("info"), kLast);
}

}  // namespace
}  // namespace velm::loghub
