// Inside the stream: the state of a reader that the write path pushes into,
// and how the readers that one unit wakes are woken together.
//
// A reader's queue is a RingBuffer whose push never blocks and wakes the
// consumer only when it sleeps (its queue went from empty to non-empty).
// Waking a reader means running its `Drain` on a pool thread. Waking each
// one with a post of its own costs the writer a post per reader; instead,
// the writer pushes one unit to every reader inside a common::WakeBatch,
// which collects the readers found asleep, and at the end of the batch
// `WakeReaders` posts one job, which starts the others
// (one per pool thread, at most one per reader) from the pool, so that the
// writer pays for a single wake-up. The jobs share the list: each takes the
// next reader not yet taken and drains it, so a reader whose callback
// blocks holds up one job, and the others finish the list.
//
// Readers whose callbacks never block are drained by the writer itself, at
// the end of a batch that allows it (mode Here: one that ends outside the
// stream's lock), up to `inPlaceReaders` of them; a larger fan-out of such
// readers is split evenly in parts of at most that many, and the writer
// drains the first part while the pool drains the others. On a VM
// especially, waking an idle pool thread costs more than the callbacks of
// a few hundred readers that only queue bytes.
//
// Ordering and exclusion come from the queue's sleep flag: a reader is woken
// at most once per sleep, so at most one `Drain` of a reader runs at a time,
// and it runs the queued deliveries in push order.
//
// Lifetime: a batch holds plain pointers to reader states. A woken reader's
// drain always runs (the queue's `Close` does not wake a reader whose wake-up
// is already on its way), and `RemoveReader` waits until the reader has
// ended, which only a drain does; so the state outlives every batch that
// names it. The drain itself holds a reference while it ends the reader.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/error.hpp"
#include "common/ring_buffer.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "common/wake_batch.hpp"
#include "internal/counterdumper/counterdumper.hpp"
#include "internal/logger/writer.hpp"
#include "internal/stream/reader.hpp"

namespace velm::stream {

class SharedUnit;

// The units of one format whose last reference a reader dropped, freed by
// the format's writer when it writes its next unit. A unit's buffers (its
// payload, its RTP packets) come from the writer's thread; freed on a
// reader's thread, every free of a buffer too large for that thread's own
// cache takes the lock of the writer's malloc arena while the writer
// allocates there, and the two threads wait on each other. Handed back,
// they are freed where they were allocated. A list without its format any
// more (the last reference of it is a unit's) frees what it holds when it
// goes.
class UnitReturns {
 public:
  UnitReturns() = default;
  UnitReturns(const UnitReturns&) = delete;
  UnitReturns& operator=(const UnitReturns&) = delete;
  ~UnitReturns() { FreeAll(); }

  // Any thread: takes the unit over.
  inline void Push(SharedUnit* u) noexcept;
  // Frees every unit handed back so far.
  inline void FreeAll() noexcept;
  // Whether none waits to be freed.
  [[nodiscard]] bool Empty() const noexcept { return head_.load(std::memory_order_acquire) == nullptr; }

 private:
  std::atomic<SharedUnit*> head_{nullptr};
};

// A unit shared by the deliveries of every reader, with what the stream
// worked out of it for them: one UnitInfo for all, or one per decode-time
// run (see DecodeTimes). The writer takes one reference per reader at once,
// before pushing, so that its pushes do not touch a counter that the
// readers on other threads decrement meanwhile.
class SharedUnit {
 public:
  // A new unit with `refs` references, each to be handed to one UnitRef;
  // with `returns`, the last reference dropped hands it back there instead
  // of freeing it.
  static SharedUnit* Make(unit::Unit u, int64_t refs, std::shared_ptr<UnitReturns> returns = nullptr) {
    return new SharedUnit(std::move(u), refs, std::move(returns));
  }

  [[nodiscard]] const unit::Unit& Get() const noexcept { return unit_; }

  // Filled by the writer before the first push; read-only afterwards, so
  // that deliveries may point into them.
  boost::container::small_vector<UnitInfo, 2> infos;
  // The errors that infos point to (rare): reserved before the first is
  // added, so that they never move.
  std::vector<common::Error> errors;

  void Release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (returns_ == nullptr) {
      delete this;
      return;
    }
    // The list may go with the reference held here (its format went):
    // it frees this unit then.
    auto returns = std::move(returns_);
    returns->Push(this);
  }

 private:
  friend class UnitReturns;
  SharedUnit(unit::Unit u, int64_t refs, std::shared_ptr<UnitReturns> returns)
      : unit_(std::move(u)), refs_(refs), returns_(std::move(returns)) {}
  unit::Unit unit_;
  std::atomic<int64_t> refs_;
  std::shared_ptr<UnitReturns> returns_;
  SharedUnit* next_returned_ = nullptr;
};

void UnitReturns::Push(SharedUnit* u) noexcept {
  SharedUnit* head = head_.load(std::memory_order_relaxed);
  do {
    u->next_returned_ = head;
  } while (!head_.compare_exchange_weak(head, u, std::memory_order_release, std::memory_order_relaxed));
}

void UnitReturns::FreeAll() noexcept {
  // Cheap when nothing was handed back: one load.
  if (head_.load(std::memory_order_relaxed) == nullptr) return;
  for (SharedUnit* u = head_.exchange(nullptr, std::memory_order_acquire); u != nullptr;) {
    delete std::exchange(u, u->next_returned_);
  }
}

// Owns one reference of a SharedUnit.
class UnitRef {
 public:
  UnitRef() = default;
  explicit UnitRef(SharedUnit* u) noexcept : u_(u) {}
  UnitRef(UnitRef&& o) noexcept : u_(std::exchange(o.u_, nullptr)) {}
  UnitRef& operator=(UnitRef&& o) noexcept {
    if (this != &o) {
      Reset();
      u_ = std::exchange(o.u_, nullptr);
    }
    return *this;
  }
  ~UnitRef() { Reset(); }

  [[nodiscard]] const unit::Unit& operator*() const noexcept { return u_->Get(); }
  [[nodiscard]] const SharedUnit* Shared() const noexcept { return u_; }
  void Reset() noexcept {
    if (u_ != nullptr) std::exchange(u_, nullptr)->Release();
  }

 private:
  SharedUnit* u_ = nullptr;
};

class ReaderState : public std::enable_shared_from_this<ReaderState> {
 public:
  struct Registration {
    std::shared_ptr<rivelka::description::Media> media;
    std::shared_ptr<rivelka::format::Format> format;
    OnDataFunc callback;
  };

  // One queue entry: the shared unit, what the stream worked out of it for
  // this reader (in the shared unit), the reader's callback for its format
  // and its size in bytes. Nothing is allocated per reader. An entry
  // without a callback is a flush mark (see PushFlushMark).
  struct Delivery {
    UnitRef unit;
    const UnitInfo* info = nullptr;
    const OnDataFunc* callback = nullptr;
    uint64_t size = 0;
  };

  // Set by the Reader before Start.
  bool skip_outbound_bytes = false;
  bool never_blocks = false;
  logger::Writer* parent = nullptr;
  std::vector<Registration> registrations;

  // By AddReader: creates the queue (the discard counter comes with the
  // first unit dropped: most readers never drop one).
  [[nodiscard]] common::Status Start(common::Runtime& runtime, std::atomic<uint64_t>* outbound_bytes,
                                     uint64_t queue_size, uint64_t ring_slots);
  // By RemoveReader, after the reader was unregistered: closes the queue
  // (the queued deliveries are dropped, the reader ends).
  void CloseQueue();
  // Any thread: whether CloseQueue ran.
  [[nodiscard]] bool QueueClosed() const { return buffer_ != nullptr && buffer_->Closed(); }
  // Then the counter is stopped, without a last report.
  void StopCounter();
  common::Task<void> AsyncStopCounter();

  // Any thread: queues a flush mark behind the deliveries queued now and
  // returns its number, or nothing when the queue is full (the reader is
  // that far behind) or closed.
  [[nodiscard]] std::optional<uint64_t> PushFlushMark();
  // Completes once the reader has run every delivery queued before mark
  // `n` (it took the mark), or has ended. Cancellable.
  [[nodiscard]] common::Task<void> AwaitFlushMark(uint64_t n);

  // From the write path (several writer threads at once for different
  // formats): queues the delivery, or counts it dropped.
  void Push(Delivery d) {
    if (!buffer_->Push(std::move(d))) CountDiscarded();
  }

  // Prefetches for a push a few readers ahead (see RingBuffer).
  void PrefetchHead() const noexcept { buffer_->PrefetchHead(); }
  void PrefetchSlot() const noexcept { buffer_->PrefetchSlot(); }

  // Runs what is queued, then sleeps until the next push or the end.
  void Drain();

  [[nodiscard]] common::Runtime& GetRuntime() const noexcept { return *runtime_; }

  [[nodiscard]] bool Started() const noexcept { return started_; }
  [[nodiscard]] uint64_t Discarded() const;
  [[nodiscard]] common::Signal& Ended() noexcept { return ended_; }
  // Valid once Ended is set.
  [[nodiscard]] const common::Error& Err() const { return *err_; }

 private:
  static void Wake(void* self);
  void Finish(common::Error err);
  void CountDiscarded();

  common::Runtime* runtime_ = nullptr;
  std::atomic<uint64_t>* outbound_bytes_ = nullptr;  // the stream's
  std::unique_ptr<common::RingBuffer<Delivery>> buffer_;
  // The discard counter, made (and started) at the first drop unless it
  // was stopped before.
  mutable std::mutex discarded_mutex_;
  std::unique_ptr<counterdumper::Dumper> discarded_;
  bool discarded_stopped_ = false;
  std::optional<common::Error> err_;  // written before ended_ is set
  common::Signal ended_;
  // Flush marks pushed, and taken by the drain (under flushes_).
  uint64_t marks_pushed_ = 0;
  uint64_t marks_taken_ = 0;
  common::WaiterList flushes_;
  bool started_ = false;
};

// How many readers that never block the writer's thread drains itself
// per unit, at most: for the lightest readers (RTMP players that mostly
// hold a frame for their next write), about 2 ms of its time.
inline constexpr size_t inPlaceReaders = 512;

// Wakes the readers that a batch collected (see above); their kind in
// the thread's common::WakeBatch. They are woken at the end of the
// writer's own batch, also inside an outer one (a connection's read of
// many units): a reader's queue keeps only a few units without a lock.
void WakeReaders(std::vector<void*>& woken, common::WakeBatch::Mode mode);
inline constexpr common::WakeBatch::Kind readerWakes{&WakeReaders, common::WakeBatch::Wakes::EachBatch};

}  // namespace velm::stream
