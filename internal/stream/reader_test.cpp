#include "internal/stream/reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/actor.hpp"
#include "common/test_util.hpp"
#include "internal/stream/fanout.hpp"
#include "internal/stream/stream.hpp"
#include "internal/stream/test_support.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/opus.hpp"

namespace velm::stream {
namespace {

namespace fmt = rivelka::format;
using common::testing::Collected;
using testing::B;
using testing::Desc;
using testing::LogCapture;

// A gate that callbacks wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void WaitUntilWaiting(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// A stream with a video (H.264) and an audio (Opus) media written as
// payloads.
class StreamFixture {
 public:
  explicit StreamFixture(int queue_size = 512, unsigned threads = 4) : runtime(threads) {
    auto h264 = std::make_shared<fmt::H264>();
    h264->PayloadTyp = 96;
    h264->PacketizationMode = 1;
    auto opus = std::make_shared<fmt::Opus>();
    opus->PayloadTyp = 111;
    opus->ChannelCount = 2;
    EXPECT_TRUE(testing::StartStream(s, sub, Desc({{"video", h264}, {"audio", opus}}), log, runtime, queue_size));
  }
  ~StreamFixture() { s.Close(); }

  const std::shared_ptr<rivelka::description::Media>& Video() { return s.OrigDesc->Medias[0]; }
  const std::shared_ptr<rivelka::description::Media>& Audio() { return s.OrigDesc->Medias[1]; }

  void WriteVideo(int64_t pts) {
    unit::Unit u;
    u.PTS = pts;
    u.Payload = unit::PayloadH264({B({0x41, 1})});
    sub.WriteUnit(*Video(), *Video()->Formats[0], std::move(u));
  }
  // Adds `r` with a video callback that waits at `gate`, and writes unit 0:
  // once it returns, the reader is busy in that callback.
  [[nodiscard]] bool AddBlockedReader(Reader& r, Gate& gate) {
    r.OnData(Video(), Video()->Formats[0], [&gate](const unit::Unit&) {
      gate.Wait();
      return common::Status();
    });
    if (!s.AddReader(r)) return false;
    WriteVideo(0);
    gate.WaitUntilWaiting(1);
    return true;
  }
  void WriteAudio(int64_t pts) {
    unit::Unit u;
    u.PTS = pts;
    u.Payload = unit::PayloadOpus({B({0xF8, 0xFF, 0xFE})});
    sub.WriteUnit(*Audio(), *Audio()->Formats[0], std::move(u));
  }

  common::Runtime runtime;
  LogCapture log;
  Stream s;
  SubStream sub;
};

// With a queue of 4 and a callback that blocks, 4 units wait besides the one
// whose callback runs; the rest is dropped, counted and reported. A reader
// whose lock-free ring is smaller than the queue keeps the rest in order
// all the same.
TEST(Reader, SlowReaderLosesUnits) {
  for (const uint64_t ring_slots : {defaultRingSlots, uint64_t{2}}) {
    SCOPED_TRACE(ring_slots);
    StreamFixture f(4);
    Gate gate;
    Collected<int64_t> got;
    LogCapture reader_log;
    Reader r;
    r.Parent = &reader_log;
    r.RingSlots = ring_slots;
    r.OnData(f.Video(), f.Video()->Formats[0], [&](const unit::Unit& u) {
      got.Add(u.PTS);
      gate.Wait();
      return common::Status();
    });
    ASSERT_TRUE(f.s.AddReader(r));
    f.WriteVideo(0);
    gate.WaitUntilWaiting(1);
    for (int i = 1; i <= 10; ++i) f.WriteVideo(i);
    EXPECT_EQ(reader_log.WaitFor("reader is too slow"), "WAR reader is too slow, discarding 6 frames");
    EXPECT_EQ(r.OutboundFramesDiscarded(), 6U);
    gate.Open();
    EXPECT_EQ(got.WaitFor(5), (std::vector<int64_t>{0, 1, 2, 3, 4}));
    f.s.RemoveReader(r);
    EXPECT_EQ(got.Now().size(), 5U);
  }
}

TEST(Reader, OneDropIsOneFrame) {
  StreamFixture f(1);
  Gate gate;
  LogCapture reader_log;
  Reader r;
  r.Parent = &reader_log;
  ASSERT_TRUE(f.AddBlockedReader(r, gate));
  f.WriteVideo(1);  // queued
  f.WriteVideo(2);  // dropped
  EXPECT_EQ(reader_log.WaitFor("reader is too slow"), "WAR reader is too slow, discarding 1 frame");
  gate.Open();
  f.s.RemoveReader(r);
}

// A reader gets the formats it registered for, in order, and nothing else.
TEST(Reader, OnlyRegisteredFormats) {
  StreamFixture f;
  Collected<int64_t> got;
  Reader r;
  r.Parent = &f.log;
  r.OnData(f.Video(), f.Video()->Formats[0], [&](const unit::Unit& u) {
    got.Add(u.PTS);
    return common::Status();
  });
  EXPECT_EQ(r.Formats(), (std::vector<std::shared_ptr<fmt::Format>>{f.Video()->Formats[0]}));
  ASSERT_TRUE(f.s.AddReader(r));
  for (int i = 0; i < 20; ++i) {
    f.WriteAudio(i);
    f.WriteVideo(i);
  }
  std::vector<int64_t> want;
  for (int i = 0; i < 20; ++i) want.push_back(i);
  EXPECT_EQ(got.WaitFor(20), want);
  f.s.RemoveReader(r);
  EXPECT_EQ(got.Now().size(), 20U);
}

// RemoveReader while a callback runs returns only after it returned, and
// the deliveries still queued never run.
TEST(Reader, RemoveDuringCallback) {
  StreamFixture f;
  Gate gate;
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
  Reader r;
  r.Parent = &f.log;
  r.OnData(f.Video(), f.Video()->Formats[0], [&](const unit::Unit&) {
    ++calls;
    gate.Wait();
    returned = true;
    return common::Status();
  });
  ASSERT_TRUE(f.s.AddReader(r));
  f.WriteVideo(0);
  f.WriteVideo(1);
  gate.WaitUntilWaiting(1);
  std::thread opener([&] {
    // Once RemoveReader has closed the queue, so that the queued unit is
    // seen dropped.
    EXPECT_TRUE(common::testing::Eventually([&] { return r.Removing(); }));
    gate.Open();
  });
  f.s.RemoveReader(r);
  EXPECT_TRUE(returned);
  EXPECT_EQ(calls, 1);
  opener.join();
  EXPECT_TRUE(r.Ended());
  EXPECT_EQ(r.ErrorBlocking().Message(), "terminated");
}

// A callback error ends the reader: no callback after it, the error once.
TEST(Reader, CallbackError) {
  StreamFixture f;
  std::atomic<int> calls{0};
  Reader r;
  r.Parent = &f.log;
  r.OnData(f.Video(), f.Video()->Formats[0], [&](const unit::Unit&) -> common::Status {
    if (++calls == 2) return common::Fail("write failed");
    return common::Status();
  });
  ASSERT_TRUE(f.s.AddReader(r));
  for (int i = 0; i < 5; ++i) f.WriteVideo(i);
  EXPECT_EQ(r.ErrorBlocking().Message(), "write failed");
  for (int i = 0; i < 5; ++i) f.WriteVideo(i);
  f.s.RemoveReader(r);
  EXPECT_EQ(calls, 2);
}

// The awaitable forms, from a task of the pool.
TEST(Reader, FromATask) {
  StreamFixture f;
  Reader r;
  r.Parent = &f.log;
  Collected<int64_t> got;
  r.OnData(f.Video(), f.Video()->Formats[0], [&](const unit::Unit& u) -> common::Status {
    got.Add(u.PTS);
    if (u.PTS == 1) return common::Fail("done");
    return common::Status();
  });
  common::Actor owner(f.runtime);
  common::Signal finished;
  std::string err;
  owner.Spawn([&]() -> common::Task<> {
    co_await f.s.AsyncWaitForReaders();
    auto e = co_await r.Error();
    err = e.String();
    co_await f.s.AsyncRemoveReader(r);
    finished.Set();
  });
  ASSERT_TRUE(f.s.AddReader(r));
  f.WriteVideo(0);
  f.WriteVideo(1);
  finished.WaitBlocking();
  EXPECT_EQ(err, "done");
  owner.Close();
}

// A task cancelled while it removes its reader still returns with the
// reader ended (a reader may go only then), and without the cancellation's
// error: its callback was running, so the removal had to wait for it.
TEST(Reader, RemovalFromATaskOutlastsItsCancellation) {
  StreamFixture f;
  Gate gate;
  Reader r;
  r.Parent = &f.log;
  ASSERT_TRUE(f.AddBlockedReader(r, gate));

  common::Actor owner(f.runtime);
  common::Signal finished;
  std::atomic<bool> ended_on_return{false};
  std::string failure;
  owner.Spawn([&]() -> common::Task<> {
    try {
      co_await f.s.AsyncRemoveReader(r);
      ended_on_return = r.Ended();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    finished.Set();
  });
  // The removal waits for the callback; the task is cancelled meanwhile,
  // and the callback returns once the cancellation has reached the task (it
  // runs on the task's strand: a marker posted after it runs after it).
  ASSERT_TRUE(common::testing::Eventually([&] { return r.Removing(); }));
  owner.Cancel();
  std::promise<void> cancelled;
  common::asio::post(owner.GetStrand(), [&] { cancelled.set_value(); });
  cancelled.get_future().wait();
  gate.Open();
  finished.WaitBlocking();
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(ended_on_return);
  owner.Close();
}

// The end of the stream: what is queued for a reader reaches it before the
// reader is closed. Several readers, one busy in a callback with units
// queued behind it, one idle; the flush returns once both have run every
// unit queued, and a removal afterwards drops nothing.
TEST(Reader, FlushDeliversWhatIsQueuedBeforeTheEnd) {
  StreamFixture f;
  Gate gate;
  Collected<int64_t> busy_got;
  Collected<int64_t> idle_got;
  Reader busy;
  busy.Parent = &f.log;
  busy.OnData(f.Video(), f.Video()->Formats[0], [&](const unit::Unit& u) {
    busy_got.Add(u.PTS);
    gate.Wait();
    return common::Status();
  });
  Reader idle;
  idle.Parent = &f.log;
  idle.OnData(f.Video(), f.Video()->Formats[0], [&](const unit::Unit& u) {
    idle_got.Add(u.PTS);
    return common::Status();
  });
  ASSERT_TRUE(f.s.AddReader(busy));
  ASSERT_TRUE(f.s.AddReader(idle));
  f.WriteVideo(0);
  gate.WaitUntilWaiting(1);
  for (int i = 1; i <= 4; ++i) f.WriteVideo(i);

  common::Actor owner(f.runtime);
  common::Signal flushed;
  owner.Spawn([&]() -> common::Task<> {
    co_await f.s.AsyncFlushReaders();
    flushed.Set();
  });
  gate.Open();
  flushed.WaitBlocking();
  const std::vector<int64_t> all{0, 1, 2, 3, 4};
  EXPECT_EQ(busy_got.Now(), all);
  EXPECT_EQ(idle_got.Now(), all);
  f.s.RemoveReader(busy);
  f.s.RemoveReader(idle);
  EXPECT_EQ(busy_got.Now(), all);
  owner.Close();
}

// A reader stuck in a callback holds the flush up to its bound, on the
// stream's clock, and no longer; a reader whose queue is full is not
// waited for at all.
TEST(Reader, FlushIsBounded) {
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full);
    StreamFixture f(2);
    common::ManualClock clock;
    f.s.Clock = &clock;
    Gate gate;
    Reader r;
    r.Parent = &f.log;
    ASSERT_TRUE(f.AddBlockedReader(r, gate));
    f.WriteVideo(1);
    if (full) f.WriteVideo(2);

    common::Actor owner(f.runtime);
    common::Signal flushed;
    owner.Spawn([&]() -> common::Task<> {
      co_await f.s.AsyncFlushReaders();
      flushed.Set();
    });
    if (!full) {
      EXPECT_EQ(clock.AwaitArmed(1), 1U);
      EXPECT_EQ(clock.Advance(readerFlushLimit - std::chrono::nanoseconds(1)), 0U);
      EXPECT_FALSE(flushed.IsSet());
      EXPECT_EQ(clock.Advance(std::chrono::nanoseconds(1)), 1U);
    }
    flushed.WaitBlocking();
    gate.Open();
    f.s.RemoveReader(r);
    owner.Close();
  }
}

TEST(Reader, WaitForReaders) {
  StreamFixture f;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    f.s.WaitForReaders();
    returned = true;
  });
  Reader r;
  r.Parent = &f.log;
  ASSERT_TRUE(f.s.AddReader(r));
  waiter.join();
  EXPECT_TRUE(returned);
  f.s.WaitForReaders();  // at once from now on
  f.s.RemoveReader(r);
}

// One reader whose callback blocks loses units; a thousand others, woken in
// batches, get every unit, in order.
TEST(Reader, ThousandReadersAndABlockedOne) {
  constexpr int kReaders = 1000;
  constexpr int kUnits = 50;
  StreamFixture f(8, 4);
  Gate gate;
  LogCapture slow_log;
  Reader slow;
  slow.Parent = &slow_log;
  slow.OnData(f.Video(), f.Video()->Formats[0], [&](const unit::Unit&) {
    gate.Wait();
    return common::Status();
  });
  ASSERT_TRUE(f.s.AddReader(slow));

  struct Counter {
    std::atomic<int> next{0};
    std::atomic<bool> out_of_order{false};
  };
  std::vector<Counter> counters(kReaders);
  std::vector<std::unique_ptr<Reader>> readers;
  std::mutex done_mutex;
  std::condition_variable done_changed;
  int done = 0;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Reader>());
    Counter& c = counters[i];
    readers.back()->Parent = &f.log;
    readers.back()->OnData(f.Video(), f.Video()->Formats[0], [&](const unit::Unit& u) {
      if (u.PTS != c.next.load()) c.out_of_order = true;
      if (c.next.fetch_add(1) + 1 == kUnits) {
        std::lock_guard lock(done_mutex);
        ++done;
        done_changed.notify_all();
      }
      return common::Status();
    });
    ASSERT_TRUE(f.s.AddReader(*readers.back()));
  }
  // Written at the readers' pace (each unit while the queues have room), so
  // that only the blocked reader can lose anything.
  for (int u = 0; u < kUnits; ++u) {
    f.WriteVideo(u);
    if (u % 4 == 3) {
      for (auto& c : counters) {
        while (c.next.load() < u - 2) std::this_thread::yield();
      }
    }
  }
  {
    std::unique_lock lock(done_mutex);
    done_changed.wait(lock, [&] { return done == kReaders; });
  }
  for (const auto& c : counters) {
    EXPECT_EQ(c.next.load(), kUnits);
    EXPECT_FALSE(c.out_of_order.load());
  }
  EXPECT_NE(slow_log.WaitFor("reader is too slow, discarding"), "");
  EXPECT_GT(slow.OutboundFramesDiscarded(), 0U);
  gate.Open();
  for (auto& r : readers) f.s.RemoveReader(*r);
  f.s.RemoveReader(slow);
}

// Readers that never block are run by the writer's thread before its write
// returns, outside the stream's lock (a callback may add a reader); other
// readers stay on the pool. Beyond `inPlaceReaders` the writer runs a part
// of them only, and every reader still gets every unit in order.
TEST(Reader, ReadersThatNeverBlockRunOnTheWriterThread) {
  constexpr int kUnits = 20;
  for (const size_t n : {size_t{10}, inPlaceReaders + 88}) {
    SCOPED_TRACE(n);
    StreamFixture f(512, 4);
    const auto writer = std::this_thread::get_id();
    struct Counter {
      std::atomic<int> next{0};
      std::atomic<int> on_writer{0};
      std::atomic<bool> out_of_order{false};
    };
    std::vector<Counter> counters(n);
    std::vector<std::unique_ptr<Reader>> readers;
    Reader late;  // added by a callback
    bool added = false;
    for (size_t i = 0; i < n; ++i) {
      readers.push_back(std::make_unique<Reader>());
      readers.back()->NeverBlocks = true;
      Counter& c = counters[i];
      readers.back()->OnData(f.Video(), f.Video()->Formats[0], [&, i](const unit::Unit& u) {
        if (u.PTS != c.next.load()) c.out_of_order = true;
        if (std::this_thread::get_id() == writer) ++c.on_writer;
        if (i == 0 && !added) added = static_cast<bool>(f.s.AddReader(late));
        ++c.next;
        return common::Status();
      });
      ASSERT_TRUE(f.s.AddReader(*readers.back()));
    }
    std::atomic<int> pooled_on_writer{0};
    Collected<int64_t> pooled;
    Reader other;
    other.OnData(f.Video(), f.Video()->Formats[0], [&](const unit::Unit& u) {
      if (std::this_thread::get_id() == writer) ++pooled_on_writer;
      pooled.Add(u.PTS);
      return common::Status();
    });
    ASSERT_TRUE(f.s.AddReader(other));

    for (int u = 0; u < kUnits; ++u) {
      f.WriteVideo(u);
      if (n <= inPlaceReaders) {
        // Run before the write returned.
        for (const auto& c : counters) ASSERT_EQ(c.next.load(), u + 1);
      }
      for (const auto& c : counters) {
        while (c.next.load() < u + 1) std::this_thread::yield();
      }
    }
    EXPECT_TRUE(added);
    int on_writer = 0;
    for (const auto& c : counters) {
      EXPECT_EQ(c.next.load(), kUnits);
      EXPECT_FALSE(c.out_of_order.load());
      on_writer += c.on_writer.load();
    }
    if (n <= inPlaceReaders) {
      EXPECT_EQ(on_writer, static_cast<int>(n) * kUnits);
    } else {
      EXPECT_LE(on_writer, static_cast<int>(inPlaceReaders) * kUnits);
      EXPECT_GT(on_writer, 0);
    }
    EXPECT_EQ(pooled.WaitFor(kUnits).size(), static_cast<size_t>(kUnits));
    EXPECT_EQ(pooled_on_writer.load(), 0);
    for (auto& r : readers) f.s.RemoveReader(*r);
    f.s.RemoveReader(other);
    if (added) f.s.RemoveReader(late);
  }
}

// A unit whose last reference a reader drops on its own thread waits for
// the writer, which frees it.
TEST(UnitReturns, TheWriterFreesWhatReadersLetGo) {
  auto returns = std::make_shared<UnitReturns>();
  SharedUnit* u = SharedUnit::Make(unit::Unit{}, 2, returns);
  u->Release();  // the writer's own reference
  EXPECT_TRUE(returns->Empty());
  std::thread([u] { u->Release(); }).join();
  EXPECT_FALSE(returns->Empty());
  returns->FreeAll();
  EXPECT_TRUE(returns->Empty());

  // Many readers at once, while the writer frees.
  constexpr int kThreads = 4;
  constexpr int kUnits = 2000;
  std::vector<SharedUnit*> units;
  for (int i = 0; i < kThreads * kUnits; ++i) units.push_back(SharedUnit::Make(unit::Unit{}, 1, returns));
  std::atomic<int> done{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < kUnits; ++i) units[static_cast<size_t>(t * kUnits + i)]->Release();
      done.fetch_add(1);
    });
  }
  while (done.load() < kThreads) returns->FreeAll();
  for (auto& r : readers) r.join();
  returns->FreeAll();
  EXPECT_TRUE(returns->Empty());
}

// A unit let go after its format went is freed with the list (the leak
// check of the sanitizer's build sees one that is not).
TEST(UnitReturns, AUnitOutlivesItsFormat) {
  auto returns = std::make_shared<UnitReturns>();
  const std::weak_ptr<UnitReturns> watch = returns;
  SharedUnit* u = SharedUnit::Make(unit::Unit{}, 1, std::move(returns));
  EXPECT_FALSE(watch.expired());
  std::thread([u] { u->Release(); }).join();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace velm::stream
