// The reader queue against a mutex-and-deque baseline, and the fan-out of
// one unit to many readers.
//
//   cmake --preset bench && cmake --build build/bench && build/bench/bench/ring_buffer_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/actor.hpp"
#include "common/ring_buffer.hpp"
#include "common/ring_buffer_async.hpp"
#include "common/ring_buffer_drainer.hpp"

namespace {

using Unit = std::shared_ptr<const int>;

// The straightforward design: a lock, a deque and a condition variable
// signalled on every push.
class MutexDeque {
 public:
  explicit MutexDeque(size_t capacity) : capacity_(capacity) {}
  bool Push(Unit u) {
    {
      std::lock_guard lock(mutex_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(u));
    }
    cond_.notify_one();
    return true;
  }
  std::optional<Unit> Pull() {
    std::unique_lock lock(mutex_);
    cond_.wait(lock, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    Unit u = std::move(items_.front());
    items_.pop_front();
    return u;
  }
  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<Unit> items_;
  size_t capacity_;
  bool closed_ = false;
};

constexpr size_t kCapacity = 512;

template <typename Queue>
std::unique_ptr<Queue> MakeQueue();
template <>
std::unique_ptr<common::RingBuffer<Unit>> MakeQueue() {
  return std::move(*common::RingBuffer<Unit>::New(kCapacity));
}
template <>
std::unique_ptr<MutexDeque> MakeQueue() {
  return std::make_unique<MutexDeque>(kCapacity);
}

// One thread pushes a batch, then pulls it back: the cost of the operations
// themselves, without contention.
template <typename Queue>
void PushThenPull(benchmark::State& state) {
  auto q = MakeQueue<Queue>();
  const Unit unit = std::make_shared<const int>(1);
  for (auto _ : state) {
    for (size_t i = 0; i < 256; ++i) q->Push(unit);
    for (size_t i = 0; i < 256; ++i) benchmark::DoNotOptimize(q->Pull());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 256);
}
BENCHMARK(PushThenPull<common::RingBuffer<Unit>>)->Name("PushThenPull/RingBuffer");
BENCHMARK(PushThenPull<MutexDeque>)->Name("PushThenPull/MutexDeque");

// The push alone, measured in the producer while a consumer thread drains
// the queue concurrently (the publisher's side of the hot path).
template <typename Queue>
void PushWithConsumer(benchmark::State& state) {
  auto q = MakeQueue<Queue>();
  std::atomic<int64_t> pulled{0};
  std::thread consumer([&] {
    while (q->Pull()) pulled.fetch_add(1, std::memory_order_relaxed);
  });
  const Unit unit = std::make_shared<const int>(1);
  int64_t pushed = 0;
  for (auto _ : state) {
    if (q->Push(unit)) ++pushed;
  }
  q->Close();
  consumer.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["dropped"] = static_cast<double>(static_cast<int64_t>(state.iterations()) - pushed);
}
BENCHMARK(PushWithConsumer<common::RingBuffer<Unit>>)->Name("PushWithConsumer/RingBuffer")->UseRealTime();
BENCHMARK(PushWithConsumer<MutexDeque>)->Name("PushWithConsumer/MutexDeque")->UseRealTime();

// One unit to N readers, each waiting on its own strand, either as a
// coroutine (second argument 0) or as a RingBufferDrainer (1); the publisher
// is a task too, and everything runs on one thread (one core). Measured: from the first push until every reader has taken the unit;
// "publish_us" is the publisher's share (its push loop).
void FanOut(benchmark::State& state) {
  const auto readers = static_cast<size_t>(state.range(0));
  common::Runtime runtime(1);
  std::vector<std::unique_ptr<common::RingBuffer<Unit>>> queues;
  std::vector<std::unique_ptr<common::Actor>> actors;
  std::vector<std::unique_ptr<common::RingBufferDrainer<Unit>>> drainers;
  size_t taken = 0;  // touched by the runtime's single thread only
  common::Signal* all_taken = nullptr;
  size_t expected = 0;
  for (size_t i = 0; i < readers; ++i) {
    queues.push_back(std::move(*common::RingBuffer<Unit>::New(64)));
    auto* q = queues.back().get();
    auto reader = [q, &taken, &all_taken, &expected]() -> common::Task<> {
      for (Unit u;;) {
        while (q->TryPull(u)) {
          if (++taken == expected) all_taken->Set();
        }
        if (q->Closed()) break;
        co_await common::AsyncWaitReadable(*q);
      }
    };
    if (state.range(1) == 0) {
      actors.push_back(std::make_unique<common::Actor>(runtime));
      actors.back()->Spawn(reader);
    } else {
      drainers.push_back(std::make_unique<common::RingBufferDrainer<Unit>>(
          *q, runtime.MakeStrand(),
          [&](Unit&) {
            if (++taken == expected) all_taken->Set();
          },
          [] {}));
      drainers.back()->Start();
    }
  }
  common::Actor publisher(runtime);
  const Unit unit = std::make_shared<const int>(1);
  double publish_ns = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // readers asleep, as between units
    common::Signal done;
    std::chrono::steady_clock::time_point start, published;
    auto publish = [&] {
      all_taken = &done;
      expected += readers;
      start = std::chrono::steady_clock::now();
      for (auto& q : queues) q->Push(unit);
      published = std::chrono::steady_clock::now();
    };
    (void)publisher.CallBlocking(publish);
    done.WaitBlocking();
    const auto finished = std::chrono::steady_clock::now();
    publish_ns += std::chrono::duration<double, std::nano>(published - start).count();
    state.SetIterationTime(std::chrono::duration<double>(finished - start).count());
  }
  state.counters["publish_us"] = publish_ns / 1000.0 / static_cast<double>(state.iterations());
  for (auto& q : queues) q->Close();
  for (auto& a : actors) a->Close();
  publisher.Close();
  runtime.Stop();  // drainers end with their strands
}
BENCHMARK(FanOut)->Args({1000, 0})->Args({1000, 1})->UseManualTime()->Unit(benchmark::kMicrosecond);
// Fixed iteration counts, for instruction counts under callgrind (the
// difference of two runs is the cost of the extra fan-outs).
BENCHMARK(FanOut)->Name("FanOutFixed/20")->Args({1000, 0})->Iterations(20)->UseManualTime();
BENCHMARK(FanOut)->Name("FanOutFixed/120")->Args({1000, 0})->Iterations(120)->UseManualTime();
BENCHMARK(FanOut)->Name("FanOutDrainerFixed/20")->Args({1000, 1})->Iterations(20)->UseManualTime();
BENCHMARK(FanOut)->Name("FanOutDrainerFixed/120")->Args({1000, 1})->Iterations(120)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
