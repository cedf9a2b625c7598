// Batched wake-ups of the consumers that one thread's pushes wake.
//
// A fan-out pushes one write into the queues of many consumers; each queue
// wakes its consumer when it sleeps. Waking each one at once costs the
// pushing thread a post (and often a thread wake-up) per consumer. Instead,
// while a `WakeBatch` is open on the thread, a queue's waker hands its
// consumer to the batch, and when the outermost batch of the thread ends the
// consumers collected are woken together, kind by kind, by the kind's own
// wake function: one post for a group, a tree of pool jobs, or the sends
// run on this very thread.
//
//   const common::WakeBatch::Kind kReaders{&WakeReaders};   // one per kind, static
//   void OnQueueWake(void* consumer) {
//     if (common::WakeBatch::Open()) {
//       common::WakeBatch::Woken(kReaders).push_back(consumer);
//       return;
//     }
//     ... wake it alone ...
//   }
//   {
//     common::WakeBatch batch(common::WakeBatch::Mode::Here);
//     ... push to every consumer ...
//   }  // WakeReaders runs here with the consumers woken
//
// Batches nest: an inner batch adds to the outermost one, and only the
// outermost one's end does the work, so that one thread's batch covers
// every fan-out it runs meanwhile (a connection that hands a publisher's
// frames to a stream, which fans them out to its readers and to another
// fan-out of its own). The outermost batch's mode holds for all:
// - `Pool`: the wake functions hand the consumers to the pool. For a batch
//   that may end where the thread holds a lock the consumers could need.
// - `Here`: the wake functions may run the consumers' work on this thread
//   (up to a bound of their own). Only for a batch that ends where the
//   thread holds no lock that the consumers' work could take.
//
// A kind may ask to be woken at the end of every batch instead
// (`EachBatch`): consumers with short queues (a stream's readers, a few
// slots each), which a connection's batch over dozens of units would
// otherwise leave to spill. At the end of an inner batch they are woken in
// mode Here only when that batch and every batch open around it are Here.
//
// A batch may instead gather every wake-up of the batches inside it
// (`Inner::Gather`), those of EachBatch kinds too, for a thread that writes
// a burst of units it already has at hand (a publisher's read loop over
// input that is there to be read): their consumers are woken once for the
// burst, at the end of the gathering batch, instead of once per unit. Such
// a thread calls `Flush` before it waits for more (a read that would
// block), so that what it pushed never waits on its input; the burst is
// kept short, as the consumers' queues are.
//
// Work handed over with `AtEnd` runs when the outermost batch ends, in
// order, with the batch still open (what the work pushes is woken with the
// rest; it may hand over more work), before any consumer is woken: a
// fan-out gathers there the writes of a batch and hands them to its
// consumers as one. The wake functions then run with the batch closed (a
// consumer's work that pushes elsewhere opens a batch of its own).
#pragma once

#include <functional>
#include <vector>

namespace common {

class WakeBatch {
 public:
  enum class Mode { Pool, Here };

  // A kind of consumer and what wakes those collected: called once per
  // outermost batch that collected any, with the batch closed, on the
  // batch's thread (for an `EachBatch` kind also at the end of an inner
  // batch, with the outer ones still open). It may move the list out.
  enum class Wakes { OutermostBatch, EachBatch };
  struct Kind {
    void (*wake)(std::vector<void*>& woken, Mode mode) = nullptr;
    Wakes when = Wakes::OutermostBatch;
  };

  // What the batches inside this one wake at their ends: the EachBatch
  // kinds (`WakeEach`), or nothing, this one or a `Flush` waking all
  // (`Gather`).
  enum class Inner { WakeEach, Gather };

  explicit WakeBatch(Mode mode = Mode::Pool, Inner inner = Inner::WakeEach) noexcept;
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;

  // Whether one is open on this thread.
  [[nodiscard]] static bool Open() noexcept;
  // The mode of the outermost batch open on this thread (Pool when none).
  [[nodiscard]] static Mode CurrentMode() noexcept;
  // The consumers of `kind` collected so far by this thread's batch; only
  // while one is open. The caller appends to it (and may wake a part at
  // once, taking it out).
  [[nodiscard]] static std::vector<void*>& Woken(const Kind& kind);
  // Runs `work` on this thread when the outermost batch ends; only while
  // one is open.
  static void AtEnd(std::function<void()> work);
  // Does now what the end of the outermost batch would (the work handed
  // over, then every wake-up collected), leaving the batches open; nothing
  // when none is open. For a thread about to wait, with no batch open that
  // it opened under a lock (or the mode is Pool).
  static void Flush();

 private:
  Mode mode_;
  Inner inner_;
};

}  // namespace common
