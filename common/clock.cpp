/*
 * Supplies the process-wide clocks and a clock moved by hand, whose timers are slots holding a
 * deadline, an armed flag and a completion. A slot fires only when it is armed, awaited and due.
 * Arm, Await and AdvanceTo can each make that so, and each collects the due completions under the
 * mutex and calls them after releasing it. Changes that may raise the number of waiting timers
 * signal armed_changed_, on which AwaitArmed counts again.
 */
#include "common/clock.hpp"

#include <algorithm>
#include <utility>

namespace common {
namespace {

class Steady final : public Clock {
 public:
  SteadyTime Now() const override { return std::chrono::steady_clock::now(); }
};

class System final : public WallClock {
 public:
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& SteadyClock() noexcept {
  static Steady clock;
  return clock;
}

WallClock& SystemClock() noexcept {
  static System clock;
  return clock;
}

SteadyTime NextTick(SteadyTime point, SteadyTime::duration period, SteadyTime now) {
  if (point > now) return point;
  // Integer division counts the whole periods elapsed, and the added one puts the result strictly
  // after now: with a period of 10 s and now 25 s past point, 2 + 1 periods give point + 30 s.
  return point + ((now - point) / period + 1) * period;
}

ManualClock::ManualClock() : ManualClock(SteadyTime{} + std::chrono::hours(1000)) {}

ManualClock::ManualClock(SteadyTime start, WallTime wall_start)
    : now_(start),
      wall_at_start_(wall_start - std::chrono::duration_cast<WallTime::duration>(start.time_since_epoch())) {}

SteadyTime ManualClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

WallTime ManualClock::WallNow() const {
  std::lock_guard lock(mutex_);
  return wall_at_start_ + std::chrono::duration_cast<WallTime::duration>(now_.time_since_epoch());
}

void ManualClock::SetWall(WallTime t) {
  std::lock_guard lock(mutex_);
  // Stores the wall time that the steady epoch would have, so WallNow() yields t at this instant
  // and keeps moving with now_.
  wall_at_start_ = t - std::chrono::duration_cast<WallTime::duration>(now_.time_since_epoch());
}

size_t ManualClock::Advance(std::chrono::nanoseconds step) {
  if (step.count() <= 0) return 0;
  return AdvanceTo(Now() + std::chrono::duration_cast<SteadyTime::duration>(step));
}

size_t ManualClock::AdvanceTo(SteadyTime t) {
  std::vector<std::function<void(bool)>> due;
  {
    std::lock_guard lock(mutex_);
    if (t > now_) now_ = t;
    due = TakeDueLocked();
  }
  // Called without the lock, since a completion may call back into this clock and the mutex is not
  // recursive.
  for (auto& complete : due) complete(true);
  return due.size();
}

std::vector<std::function<void(bool)>> ManualClock::TakeDueLocked() {
  std::vector<Slot*> due;
  for (const auto& s : slots_) {
    if (s->armed && s->complete && s->deadline <= now_) due.push_back(s.get());
  }
  // Stable, so slots with equal deadlines fire in the order they were created.
  std::stable_sort(due.begin(), due.end(), [](const Slot* a, const Slot* b) { return a->deadline < b->deadline; });
  std::vector<std::function<void(bool)>> out;
  out.reserve(due.size());
  for (Slot* s : due) {
    s->armed = false;
    // Taking the completion out under the lock ensures it is called at most once: a CancelWait
    // that comes later finds null and does nothing.
    out.push_back(std::exchange(s->complete, nullptr));
  }
  if (!out.empty()) armed_changed_.notify_all();
  return out;
}

size_t ManualClock::Armed() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s->armed && s->complete; }));
}

std::optional<SteadyTime> ManualClock::NextDeadline() const {
  std::lock_guard lock(mutex_);
  std::optional<SteadyTime> next;
  for (const auto& s : slots_) {
    if (s->armed && s->complete && (!next || s->deadline < *next)) next = s->deadline;
  }
  return next;
}

size_t ManualClock::AwaitArmed(size_t n) {
  std::unique_lock lock(mutex_);
  auto count = [this] {
    return static_cast<size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](const auto& s) { return s->armed && s->complete; }));
  };
  // The 10 s are real time, not this clock's. After a time-out the count returned is below n, so
  // the caller must compare it.
  armed_changed_.wait_for(lock, std::chrono::seconds(10), [&] { return count() >= n; });
  return count();
}

std::shared_ptr<ManualClock::Slot> ManualClock::NewSlot() {
  auto slot = std::make_shared<Slot>();
  std::lock_guard lock(mutex_);
  slots_.push_back(slot);
  return slot;
}

void ManualClock::Release(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mutex_);
  std::erase(slots_, slot);
}

void ManualClock::Arm(const std::shared_ptr<Slot>& slot, SteadyTime deadline) {
  std::vector<std::function<void(bool)>> due;
  {
    std::lock_guard lock(mutex_);
    slot->deadline = deadline;
    slot->armed = true;
    due = TakeDueLocked();
    armed_changed_.notify_all();
  }
  for (auto& complete : due) complete(true);
}

// Leaves the completion in place, so a waiting task stays parked until the slot is armed again or
// its wait is cancelled.
void ManualClock::Disarm(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mutex_);
  slot->armed = false;
}

bool ManualClock::IsArmed(const std::shared_ptr<Slot>& slot) const {
  std::lock_guard lock(mutex_);
  return slot->armed;
}

void ManualClock::Await(const std::shared_ptr<Slot>& slot, std::function<void(bool)> complete) {
  std::vector<std::function<void(bool)>> due;
  {
    std::lock_guard lock(mutex_);
    slot->complete = std::move(complete);
    // The deadline may have been reached before the task began to wait; such a wait completes
    // before Await returns.
    due = TakeDueLocked();
    armed_changed_.notify_all();
  }
  for (auto& c : due) c(true);
}

void ManualClock::CancelWait(const std::shared_ptr<Slot>& slot) {
  std::function<void(bool)> complete;
  {
    std::lock_guard lock(mutex_);
    complete = std::exchange(slot->complete, nullptr);
    armed_changed_.notify_all();
  }
  if (complete) complete(false);
}

}  // namespace common
