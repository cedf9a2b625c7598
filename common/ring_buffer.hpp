// A bounded queue between any number of producers and one consumer.
//
// Producers never wait: `Push` stores the item or, when the queue is full,
// refuses it at once (the producer counts it as dropped). The consumer takes
// items in push order with `Pull` (blocking, for threads), `TryPull` (never
// blocks) or `AsyncPull` of common/ring_buffer_async.hpp (for coroutines).
// `Close` ends the consumer's waits and drops the items queued at that moment.
//
// Push is lock-free and allocation-free: one compare-and-swap claims a slot
// (a bounded MPMC queue after D. Vyukov, used here by a single consumer). The
// consumer is woken only when it sleeps, that is when the queue goes from
// empty to non-empty: a sleeping consumer sets a flag in the same word that
// producers swap, so the producer that clears it wakes the consumer, and no
// wake-up is lost without any fence or lock on the push path.
//
// Memory follows use, not the bound: the lock-free ring holds at most
// `kRingSlots` items, and a queue with a larger bound keeps the items beyond
// them in an overflow list taken under a mutex (allocated when first needed).
// A consumer that keeps up never reaches it, so a queue of a few thousand
// items costs a few KiB per reader; one that falls behind pays a lock per
// item until it has caught up. While the overflow list holds items every
// push goes there, so the items of one producer stay in order; once the
// consumer has emptied it, the list is freed. The consumer takes from the
// list only once the ring is empty, a slot still being filled included:
// that slot may hold an item its producer pushed before those of the list.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "common/error.hpp"

namespace common {

// How a sleeping consumer is woken: `fn(ctx)` is called at most once per
// `Arm`, from a producer's thread or from `Close`.
struct Waker {
  void (*fn)(void* ctx) = nullptr;
  void* ctx = nullptr;
};

template <typename T>
class RingBuffer {
 public:
  // The most items the lock-free ring holds by default; a larger bound
  // spills over.
  static constexpr uint64_t kRingSlots = 64;

  // Fails with "size must be a power of two" (0 included). `ring_slots` (a
  // power of two) sets how many items the lock-free ring holds at most.
  static Result<std::unique_ptr<RingBuffer>> New(uint64_t size, uint64_t ring_slots = kRingSlots) {
    if (size == 0 || (size & (size - 1)) != 0 || size > kPosMask / 2) {
      return Fail("size must be a power of two");
    }
    if (ring_slots == 0 || (ring_slots & (ring_slots - 1)) != 0) return Fail("ring slots must be a power of two");
    return std::unique_ptr<RingBuffer>(new RingBuffer(size, ring_slots));
  }

  ~RingBuffer() { DropAll(); }
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // The lines a push reads before its slot (the ring's bounds, the position
  // it claims, the overflow's flag), for a producer that prefetches them
  // ahead (one serving many queues in turn).
  [[nodiscard]] std::array<const void*, 3> PushLines() const noexcept { return {this, &head_, &spilling_}; }

  // The bound: the most items queued at once.
  uint64_t Size() const noexcept { return bound_; }

  // Any thread. Returns false, dropping the item, when the queue is full.
  bool Push(T item) {
    if (spilling_.load(std::memory_order_acquire)) {
      std::unique_lock lock(spill_mutex_);
      if (spilling_.load(std::memory_order_relaxed)) return Spill(std::move(item), lock);
    }
    if (TryPushRing(item)) return true;
    if (bound_ == size_) return false;
    std::unique_lock lock(spill_mutex_);
    // The ring may have drained meanwhile; a spill in progress keeps order.
    if (spilling_.load(std::memory_order_relaxed)) return Spill(std::move(item), lock);
    if (TryPushRing(item)) return true;
    // The first item of the list. The consumer may have emptied the ring
    // and gone to sleep since the ring was found full, before it could see
    // the flag: it is woken here (Arm reads the flag after setting its
    // sleep bit, and this reads the bit after setting the flag).
    spilling_.store(true, std::memory_order_seq_cst);
    const bool ok = Spill(std::move(item), lock);
    lock.unlock();
    if (Disarm()) CallWaker();
    return ok;
  }

 private:
  // Moves the item into the ring unless the ring is full.
  bool TryPushRing(T& item) {
    uint64_t h = head_.load(std::memory_order_relaxed);
    uint64_t pos = 0;
    while (true) {
      pos = h & kPosMask;
      Slot& s = slots_[pos & mask_];
      const uint64_t seq = s.seq.load(std::memory_order_acquire);
      const auto diff = static_cast<int64_t>(seq - Free(pos));
      if (diff == 0) {
        // Claim the slot, and take over the consumer's sleep flag if set.
        if (head_.compare_exchange_weak(h, pos + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;  // the slot still holds the item of the previous lap
      } else {
        h = head_.load(std::memory_order_relaxed);
      }
    }
    Slot& s = slots_[pos & mask_];
    ::new (static_cast<void*>(s.storage)) T(std::move(item));
    s.seq.store(Full(pos), std::memory_order_release);
    if ((h & kSleeping) != 0) CallWaker();
    return true;
  }

  // Under the lock, with `spilling_` set: appends to the overflow list.
  // The consumer does not go to sleep while the flag is set (the push that
  // set it woke a consumer that was already asleep), so there is no one to
  // wake.
  bool Spill(T item, std::unique_lock<std::mutex>& /*held*/) {
    if (!spill_) spill_ = std::make_unique<std::deque<T>>();
    // The ring's items count too: the bound is for the whole queue.
    const uint64_t in_ring =
        (head_.load(std::memory_order_relaxed) & kPosMask) - tail_seen_.load(std::memory_order_relaxed);
    if (spill_->size() + in_ring >= bound_) return false;
    spill_->push_back(std::move(item));
    return true;
  }

  // Consumer only: the next overflow item, once the ring is empty. The
  // list goes once it is empty: it served a burst, and a queue that keeps
  // up again costs its ring alone.
  bool TryPullSpill(T& out) {
    if (!spilling_.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(spill_mutex_);
    if (!spill_ || spill_->empty()) {
      spilling_.store(false, std::memory_order_release);
      spill_.reset();
      return false;
    }
    out = std::move(spill_->front());
    spill_->pop_front();
    if (spill_->empty()) {
      spilling_.store(false, std::memory_order_release);
      spill_.reset();
    }
    return true;
  }

  // Drops the overflow items (queued before a Close, or at destruction).
  void DropSpill() {
    std::unique_ptr<std::deque<T>> dropped;
    {
      std::lock_guard lock(spill_mutex_);
      if (!spill_ || spill_->empty()) {
        spilling_.store(false, std::memory_order_release);
        return;
      }
      dropped = std::make_unique<std::deque<T>>();
      dropped->swap(*spill_);
      spilling_.store(false, std::memory_order_release);
    }
  }

 public:
  // Producer hints for a caller that pushes into many buffers in a row: the
  // lines that the next Push writes are fetched ahead (with intent to
  // write), the position first, then, some buffers later, its slot.
  void PrefetchHead() const noexcept { __builtin_prefetch(&head_, 1); }
  void PrefetchSlot() const noexcept {
    __builtin_prefetch(&slots_[head_.load(std::memory_order_relaxed) & kPosMask & mask_], 1);
  }

  // Consumer only. Takes the next item if one is there; never blocks.
  bool TryPull(T& out) {
    if (closed_.load(std::memory_order_acquire)) DropClosed();
    Slot& s = slots_[tail_ & mask_];
    if (s.seq.load(std::memory_order_acquire) != Full(tail_)) {
      // A producer that claimed the slot is still filling it: the list
      // waits, as it may hold later items of the same producer.
      if ((head_.load(std::memory_order_acquire) & kPosMask) != tail_) return false;
      return TryPullSpill(out);
    }
    T* p = std::launder(reinterpret_cast<T*>(s.storage));
    out = std::move(*p);
    p->~T();
    s.seq.store(Free(tail_ + size_), std::memory_order_release);
    ++tail_;
    tail_seen_.store(tail_, std::memory_order_relaxed);
    return true;
  }

  // Consumer only. Blocks while the queue is empty and open; returns nothing
  // once it is closed and the read position holds no item. Not for pool
  // threads: coroutines use AsyncPull.
  std::optional<T> Pull() {
    while (true) {
      T item;
      if (TryPull(item)) return item;
      if (Closed()) return std::nullopt;
      const uint32_t ticket = blocking_wake_.load(std::memory_order_acquire);
      if (!Arm(Waker{&WakeBlocking, &blocking_wake_})) continue;
      blocking_wake_.wait(ticket, std::memory_order_acquire);
    }
  }

  // Any thread, idempotent. Wakes the consumer; the items queued now are
  // dropped (by the consumer's next pull, or by the destructor).
  void Close() {
    if (closed_.exchange(true, std::memory_order_seq_cst)) return;
    close_pos_.store(head_.load(std::memory_order_seq_cst) & kPosMask, std::memory_order_release);
    DropSpill();
    if (Disarm()) CallWaker();
  }

  bool Closed() const noexcept { return closed_.load(std::memory_order_seq_cst); }

  // Any thread: whether the consumer sleeps until a push or Close wakes it
  // (a blocked Pull, an armed AsyncPull or drainer). Tests wait for it
  // before they push or close, to see the wake-up path taken.
  bool ConsumerSleeping() const noexcept { return (head_.load(std::memory_order_seq_cst) & kSleeping) != 0; }

  // Whether the overflow list is allocated (tests).
  bool HasSpillList() {
    std::lock_guard lock(spill_mutex_);
    return spill_ != nullptr;
  }

  // Brings the buffer back to its state after New. Only while no other thread
  // uses it.
  void Reset() {
    DropAll();
    DropSpill();
    for (uint64_t i = 0; i < size_; ++i) slots_[i].seq.store(Free(i), std::memory_order_relaxed);
    head_.store(0, std::memory_order_relaxed);
    tail_ = 0;
    tail_seen_.store(0, std::memory_order_relaxed);
    closed_.store(false, std::memory_order_relaxed);
    close_pos_.store(0, std::memory_order_relaxed);
  }

  // Consumer only: prepares to sleep. Returns false when there is no need
  // (an item is claimed or published, or the buffer closed); otherwise
  // `waker` will be called exactly once, unless `Disarm` returns true first.
  bool Arm(Waker waker) {
    waker_ = waker;
    // Read before the flag is set: from then on the wake-up may start the
    // next consumer on another thread, which moves the read position.
    const uint64_t tail = tail_;
    const uint64_t before = head_.fetch_or(kSleeping, std::memory_order_seq_cst);
    if ((before & kPosMask) == tail && !closed_.load(std::memory_order_seq_cst) &&
        !spilling_.load(std::memory_order_seq_cst)) {
      return true;
    }
    // Something arrived meanwhile: undo, unless a producer already took the
    // flag (then its wake-up is on the way and the consumer must wait for it).
    return !Disarm();
  }

  // Clears the sleep flag. True when it was still set, so no wake-up will
  // come for the last Arm.
  bool Disarm() {
    uint64_t h = head_.load(std::memory_order_seq_cst);
    while ((h & kSleeping) != 0) {
      if (head_.compare_exchange_weak(h, h & ~kSleeping, std::memory_order_seq_cst)) return true;
    }
    return false;
  }

 private:
  static constexpr uint64_t kSleeping = uint64_t{1} << 63;
  static constexpr uint64_t kPosMask = kSleeping - 1;

  // A slot's sequence tells its state: Free(p) when position p may be pushed
  // into it, Full(p) once the item of position p is in it. (Twice the
  // position, so that the two never meet, even with a single slot.)
  static constexpr uint64_t Free(uint64_t pos) { return pos * 2; }
  static constexpr uint64_t Full(uint64_t pos) { return pos * 2 + 1; }

  struct Slot {
    std::atomic<uint64_t> seq;
    alignas(T) unsigned char storage[sizeof(T)];
  };

  RingBuffer(uint64_t bound, uint64_t ring_slots)
      : bound_(bound), size_(std::min(bound, ring_slots)), mask_(size_ - 1), slots_(new Slot[size_]) {
    for (uint64_t i = 0; i < size_; ++i) slots_[i].seq.store(Free(i), std::memory_order_relaxed);
  }

  static void WakeBlocking(void* ctx) {
    auto* word = static_cast<std::atomic<uint32_t>*>(ctx);
    word->fetch_add(1, std::memory_order_release);
    word->notify_one();
  }

  void CallWaker() {
    const Waker w = waker_;
    if (w.fn != nullptr) w.fn(w.ctx);
  }

  // Consumer only: drops the items that were queued when Close was called.
  void DropClosed() {
    const uint64_t until = close_pos_.load(std::memory_order_acquire);
    while (static_cast<int64_t>(until - tail_) > 0) {
      Slot& s = slots_[tail_ & mask_];
      if (s.seq.load(std::memory_order_acquire) != Full(tail_)) return;  // still being written
      std::launder(reinterpret_cast<T*>(s.storage))->~T();
      s.seq.store(Free(tail_ + size_), std::memory_order_release);
      ++tail_;
      tail_seen_.store(tail_, std::memory_order_relaxed);
    }
  }

  // Only while no other thread uses the buffer: the items still queued are
  // the published slots from the read position on.
  void DropAll() {
    for (uint64_t pos = tail_; pos - tail_ < size_; ++pos) {
      Slot& s = slots_[pos & mask_];
      if (s.seq.load(std::memory_order_acquire) != Full(pos)) break;
      std::launder(reinterpret_cast<T*>(s.storage))->~T();
      s.seq.store(Free(pos + size_), std::memory_order_relaxed);
    }
  }

  const uint64_t bound_;  // items queued at most
  const uint64_t size_;   // slots of the ring
  const uint64_t mask_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<uint64_t> head_{0};  // claimed positions, plus the sleep flag
  alignas(64) uint64_t tail_ = 0;              // consumer's read position
  std::atomic<uint64_t> tail_seen_{0};         // the same, for the overflow's bound
  Waker waker_;                                // written by the consumer before it sets the flag
  std::atomic<uint32_t> blocking_wake_{0};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> close_pos_{0};
  // The overflow beyond the ring: set while the list holds items (or one is
  // being added); every push then goes to the list.
  std::atomic<bool> spilling_{false};
  std::mutex spill_mutex_;
  std::unique_ptr<std::deque<T>> spill_;
};

}  // namespace common
