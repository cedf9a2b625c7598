#include "common/ring_buffer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "common/actor.hpp"
#include "common/ring_buffer_async.hpp"
#include "common/ring_buffer_drainer.hpp"
#include "common/sync.hpp"
#include "common/test_util.hpp"

namespace common {
namespace {

using Buffer = RingBuffer<std::shared_ptr<int>>;

std::unique_ptr<Buffer> Make(uint64_t size) { return std::move(*Buffer::New(size)); }
std::shared_ptr<int> Item(int v) { return std::make_shared<int>(v); }

TEST(RingBuffer, SizeMustBeAPowerOfTwo) {
  for (uint64_t bad : {0, 3, 6, 1000}) {
    auto r = Buffer::New(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "size must be a power of two");
  }
  for (uint64_t good : {1, 2, 4, 1024}) EXPECT_TRUE(Buffer::New(good)) << good;
  for (uint64_t bad : {0, 3, 24}) {
    auto r = Buffer::New(64, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "ring slots must be a power of two");
  }
}

// A ring smaller than the default keeps the same bound and order; the rest
// goes through the overflow list.
TEST(RingBuffer, FewRingSlotsKeepBoundAndOrder) {
  for (uint64_t slots : {1, 4, 16}) {
    SCOPED_TRACE(slots);
    auto r = RingBuffer<uint64_t>::New(64, slots);
    ASSERT_TRUE(r);
    auto& rb = *r;
    uint64_t pushed = 0;
    uint64_t pulled = 0;
    for (int lap = 0; lap < 3; ++lap) {
      while (rb->Push(pushed)) ++pushed;
      EXPECT_EQ(pushed - pulled, 64U);
      uint64_t v = 0;
      for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(rb->TryPull(v));
        EXPECT_EQ(v, pulled++);
      }
      ASSERT_TRUE(rb->Push(pushed++));
      while (rb->TryPull(v)) EXPECT_EQ(v, pulled++);
      EXPECT_EQ(pulled, pushed);
    }
  }
}

TEST(RingBuffer, BoundedFIFO) {
  auto one = Make(1);
  EXPECT_TRUE(one->Push(Item(1)));
  EXPECT_FALSE(one->Push(Item(2)));
  EXPECT_EQ(*one->Pull().value(), 1);
  EXPECT_TRUE(one->Push(Item(3)));

  auto rb = Make(4);
  for (int lap = 0; lap < 3; ++lap) {  // wrap around several times
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(rb->Push(Item(i)));
    EXPECT_FALSE(rb->Push(Item(4)));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(*rb->Pull().value(), i);
  }
}

TEST(RingBuffer, CloseDropsQueuedItemsAndResetReopens) {
  auto rb = Make(4);
  auto kept = Item(7);
  EXPECT_TRUE(rb->Push(kept));
  EXPECT_TRUE(rb->Push(Item(8)));
  rb->Close();
  rb->Close();  // twice is harmless
  EXPECT_FALSE(rb->Pull());
  EXPECT_EQ(kept.use_count(), 1);  // the queue let go of it

  // Empty at Close: a later push lands on the read position and is pulled.
  auto empty = Make(4);
  empty->Close();
  EXPECT_TRUE(empty->Push(Item(5)));
  EXPECT_EQ(*empty->Pull().value(), 5);
  EXPECT_FALSE(empty->Pull());

  rb->Reset();
  EXPECT_FALSE(rb->Closed());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(rb->Push(Item(i)));
  EXPECT_FALSE(rb->Push(Item(4)));
  EXPECT_EQ(*rb->Pull().value(), 0);
}

// A bound beyond the lock-free ring: the items past it wait in the
// overflow list, in order, and the bound still holds.
TEST(RingBuffer, BeyondTheRingKeepsOrderAndBound) {
  constexpr int kBound = 256;
  static_assert(kBound > Buffer::kRingSlots);
  auto rb = Make(kBound);
  EXPECT_EQ(rb->Size(), uint64_t(kBound));
  int pushed = 0;
  int pulled = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(rb->Push(Item(pushed++))) << pushed;
  };
  auto pull = [&](int n) {
    std::shared_ptr<int> v;
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(rb->TryPull(v)) << pulled;
      EXPECT_EQ(*v, pulled++);
    }
  };
  for (int lap = 0; lap < 3; ++lap) {
    push(kBound);
    EXPECT_FALSE(rb->Push(Item(-1)));
    pull(10);  // the ring has room again, but earlier items still wait in the list
    push(10);
    EXPECT_FALSE(rb->Push(Item(-1)));
    EXPECT_TRUE(rb->HasSpillList());
    pull(kBound);
    std::shared_ptr<int> v;
    EXPECT_FALSE(rb->TryPull(v));
    // The burst is over: its list went with its last item.
    EXPECT_FALSE(rb->HasSpillList());
  }
  // Drained: pushes use the ring again, and the consumer can sleep.
  push(3);
  pull(3);
  EXPECT_TRUE(rb->Arm(Waker{}));
  EXPECT_TRUE(rb->Disarm());

  // Close drops the overflow items too.
  auto kept = Item(7);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(rb->Push(i == 90 ? kept : Item(i)));
  EXPECT_GT(kept.use_count(), 1);
  rb->Close();
  EXPECT_FALSE(rb->Pull());
  EXPECT_EQ(kept.use_count(), 1);
  rb->Reset();
  push(kBound);
  EXPECT_FALSE(rb->Push(Item(-1)));

  // A consumer about to sleep with only overflow items left does not sleep.
  auto spill = Make(kBound);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(spill->Push(Item(i)));
  std::shared_ptr<int> v;
  for (int i = 0; i < int(Buffer::kRingSlots); ++i) ASSERT_TRUE(spill->TryPull(v));
  EXPECT_FALSE(spill->Arm(Waker{}));
  EXPECT_EQ(*spill->Pull().value(), int(Buffer::kRingSlots));
}

TEST(RingBuffer, DestructorReleasesQueuedItems) {
  auto item = Item(1);
  {
    auto rb = Make(2);
    rb->Push(item);
  }
  EXPECT_EQ(item.use_count(), 1);
}

TEST(RingBuffer, CloseEndsABlockedPull) {
  auto rb = Make(4);
  std::thread consumer([&] { EXPECT_FALSE(rb->Pull()); });
  ASSERT_TRUE(testing::Eventually([&] { return rb->ConsumerSleeping(); }));  // blocked in Pull
  rb->Close();
  consumer.join();
}

// Several producers, one consumer: nothing is lost while the queue never
// overflows, and each producer's items come out in its order. With a ring
// of one or two slots most pushes race for the ring and the overflow list
// at once, and the consumer keeps going to sleep between them.
void ManyProducers(bool async, uint64_t ring_slots = Buffer::kRingSlots) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  auto rb = std::move(*RingBuffer<uint64_t>::New(1 << 17, ring_slots));
  std::vector<int> next(kProducers, 0);
  std::atomic<int> received = 0;
  std::atomic<int> out_of_order = 0;
  auto consume = [&](uint64_t v) {
    const int producer = static_cast<int>(v >> 32);
    const int seq = static_cast<int>(v & 0xFFFFFFFF);
    if (seq != next[producer]) ++out_of_order;
    next[producer] = seq + 1;
    ++received;
  };

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_TRUE(rb->Push((uint64_t(p) << 32) | uint64_t(i)));
        if (i % 1000 == 0) std::this_thread::yield();  // let the consumer drain and sleep
      }
    });
  }
  if (async) {
    Runtime runtime(2);
    Actor actor(runtime);
    actor.Spawn([&]() -> Task<> {
      while (auto v = co_await AsyncPull(*rb)) consume(*v);
    });
    for (auto& t : producers) t.join();
    // Close would drop what is still queued.
    ASSERT_TRUE(testing::Eventually([&] { return received == kProducers * kPerProducer; })) << received;
    rb->Close();
    actor.Close();
  } else {
    std::thread consumer([&] {
      while (auto v = rb->Pull()) consume(*v);
    });
    for (auto& t : producers) t.join();
    ASSERT_TRUE(testing::Eventually([&] { return received == kProducers * kPerProducer; })) << received;
    rb->Close();
    consumer.join();
  }
  EXPECT_EQ(received, kProducers * kPerProducer);
  EXPECT_EQ(out_of_order, 0);
}

TEST(RingBuffer, ManyProducersOneBlockingConsumer) { ManyProducers(false); }
TEST(RingBuffer, ManyProducersOneCoroutineConsumer) { ManyProducers(true); }
TEST(RingBuffer, ManyProducersThroughATinyRing) {
  for (const uint64_t slots : {1, 2}) {
    SCOPED_TRACE(slots);
    ASSERT_NO_FATAL_FAILURE(ManyProducers(false, slots));
    ASSERT_NO_FATAL_FAILURE(ManyProducers(true, slots));
  }
}

// An item whose move into the queue stops, once, until the test lets it go
// on: its producer then holds a claimed slot that it has not filled yet.
struct Gate {
  Signal entered;
  Signal open;
};
struct GatedItem {
  int v = 0;
  Gate* gate = nullptr;
  GatedItem() = default;
  GatedItem(int value, Gate* g) : v(value), gate(g) {}
  GatedItem(GatedItem&& o) noexcept : v(o.v), gate(std::exchange(o.gate, nullptr)) {
    if (gate == nullptr) return;
    gate->entered.Set();
    gate->open.WaitBlocking();
  }
  GatedItem& operator=(GatedItem&& o) noexcept {
    v = o.v;
    gate = nullptr;
    return *this;
  }
};

// The slot at the read position is claimed but not filled yet; another
// producer filled the next one and sent its following item to the overflow
// list. That item waits until the slot before it has been taken.
TEST(RingBuffer, TheOverflowWaitsForASlotBeingFilled) {
  auto rb = std::move(*RingBuffer<GatedItem>::New(16, 2));
  Gate gate;
  std::thread slow([&] { EXPECT_TRUE(rb->Push(GatedItem{0, &gate})); });  // claims slot 0
  gate.entered.WaitBlocking();
  ASSERT_TRUE(rb->Push(GatedItem{1, nullptr}));  // slot 1
  ASSERT_TRUE(rb->Push(GatedItem{2, nullptr}));  // the ring is full: the list
  GatedItem got;
  EXPECT_FALSE(rb->TryPull(got));  // not item 2 before item 1
  EXPECT_FALSE(rb->Arm(Waker{}));  // nor sleep: slot 0 is coming
  gate.open.Set();
  slow.join();
  for (int want : {0, 1, 2}) {
    ASSERT_TRUE(rb->TryPull(got));
    EXPECT_EQ(got.v, want);
  }
  EXPECT_FALSE(rb->TryPull(got));
}

TEST(RingBuffer, AsyncPullEndsOnCloseAndOnCancellation) {
  Runtime runtime(2);
  auto rb = Make(4);
  Signal ended;
  Actor consumer(runtime);
  consumer.Spawn([&]() -> Task<> {
    auto v = co_await AsyncPull(*rb);
    EXPECT_FALSE(v);
    ended.Set();
  });
  rb->Close();
  ended.WaitBlocking();
  consumer.Close();

  // Cancelling the consumer's actor ends a wait on an open buffer.
  auto open = Make(4);
  Actor waiter(runtime);
  waiter.Spawn([&]() -> Task<> { co_await AsyncPull(*open); });
  waiter.Close();
  // The buffer stays usable for another consumer afterwards.
  EXPECT_TRUE(open->Push(Item(1)));
  EXPECT_EQ(*open->Pull().value(), 1);
}

TEST(RingBuffer, DrainerDeliversInOrderThenEndsOnClose) {
  Runtime runtime(2);
  auto rb = Make(8);
  std::vector<int> got;  // written on the strand, read after the end
  std::atomic<int> count = 0;
  Signal ended;
  RingBufferDrainer<std::shared_ptr<int>> drainer(
      *rb, runtime.MakeStrand(),
      [&](std::shared_ptr<int>& v) {
        got.push_back(*v);
        ++count;
      },
      [&] { ended.Set(); });
  drainer.Start();
  for (int round = 0; round < 50; ++round) {  // the drainer sleeps and wakes between rounds
    ASSERT_TRUE(testing::Eventually([&] { return rb->ConsumerSleeping(); }));
    for (int i = 0; i < 4; ++i) {
      while (!rb->Push(Item(round * 4 + i))) std::this_thread::yield();
    }
  }
  while (count < 200) std::this_thread::yield();  // Close would drop what is still queued
  rb->Close();
  ended.WaitBlocking();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);
}

}  // namespace
}  // namespace common
