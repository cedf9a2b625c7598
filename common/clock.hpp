// The time, as objects that components take by injection.
//
// A component that waits (a `Timer`, a `Ticker`, a report driver, a
// debounce window) asks a `Clock` for the time instead of reading
// std::chrono::steady_clock itself, and one that stamps or shows dates (a
// creation time, an NTP estimate, a cookie's expiry) asks a `WallClock`
// instead of reading std::chrono::system_clock. No production code reads
// either standard clock (or time(), gettimeofday(), clock_gettime()) except
// through these (scripts/check_sources.py enforces it). The program passes
// `SteadyClock()` and `SystemClock()`; a test passes a `ManualClock`, which
// is both and whose time moves only when the test says so, and proves that
// nothing happened by moving it, not by sleeping:
//
//   common::ManualClock clock;
//   common::Ticker ticker(runtime, clock);
//   ticker.Start(1s, [&] { calls.Add(1); });
//   clock.AwaitArmed(1);                // the ticker waits for its first point
//   EXPECT_EQ(clock.Advance(999ms), 0u);  // no timer was due: nothing ran
//   EXPECT_EQ(clock.Advance(1ms), 1u);    // the ticker's timer fired
//   calls.WaitFor(1);
//
// Timers of a manual clock fire only inside `Advance` (or at once when armed
// for an instant that has already passed); their tasks then resume on their
// own strands as usual. Its wall time moves with its steady time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace common {

class ManualClock;

// Steady instants: elapsed time, never the wall clock.
using SteadyTime = std::chrono::steady_clock::time_point;
// Wall-clock instants: dates, which may jump when the system's time is set.
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual SteadyTime Now() const = 0;

 private:
  friend class Timer;
  // Non-null for a manual clock, whose timers it fires itself.
  virtual ManualClock* Manual() noexcept { return nullptr; }
};

// The process's steady clock; timers on it use the system's timer queue.
Clock& SteadyClock() noexcept;

// The date and time of day. Measure durations and set deadlines with a
// `Clock`: this time may jump.
class WallClock {
 public:
  virtual ~WallClock() = default;
  [[nodiscard]] virtual WallTime WallNow() const = 0;
};

// The system's clock (std::chrono::system_clock).
WallClock& SystemClock() noexcept;

// The first of the instants point, point + period, point + 2 period, ...
// that lies after `now`: the next point of a schedule at fixed instants that
// skips the points missed. `period` must be positive.
[[nodiscard]] SteadyTime NextTick(SteadyTime point, SteadyTime::duration period, SteadyTime now);

// A clock that moves only when told to, both steady and wall. Any thread.
class ManualClock final : public Clock, public WallClock {
 public:
  // The wall time a manual clock starts at unless told otherwise:
  // 2024-01-02 03:04:05 UTC.
  static constexpr WallTime kWallStart{std::chrono::seconds(1704164645)};

  // Starts at an arbitrary steady instant well away from the clock's epoch.
  ManualClock();
  explicit ManualClock(SteadyTime start, WallTime wall_start = kWallStart);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  [[nodiscard]] SteadyTime Now() const override;
  // Moves with Now(): the wall time it started at plus the time advanced.
  [[nodiscard]] WallTime WallNow() const override;
  // Sets the wall time without moving the steady time or firing a timer (a
  // system clock set by its user, or a test that needs a given date).
  void SetWall(WallTime t);

  // Moves the time forward (a negative step is ignored) and fires, in the
  // order of their deadlines, the waits of every timer that the new time
  // reached. Returns how many fired: 0 proves that no timer was due.
  size_t Advance(std::chrono::nanoseconds step);
  // The same, to an instant (an earlier one leaves the time as it is).
  size_t AdvanceTo(SteadyTime t);

  // Waits of timers that are armed and not yet due, and the earliest of
  // their deadlines.
  [[nodiscard]] size_t Armed() const;
  [[nodiscard]] std::optional<SteadyTime> NextDeadline() const;

  // Blocks until at least `n` timers wait armed (a task reached its next
  // wait), for at most 10 s; returns Armed(). For test threads: the
  // readiness that a test awaits before it moves the time.
  size_t AwaitArmed(size_t n);

 private:
  friend class Timer;
  ManualClock* Manual() noexcept override { return this; }

  // The wait state of one timer.
  struct Slot {
    SteadyTime deadline{};
    bool armed = false;
    // Set while a task waits; called once, outside the lock, with true when
    // the deadline was reached and false when the wait was cancelled.
    std::function<void(bool)> complete;
  };

  std::shared_ptr<Slot> NewSlot();
  void Release(const std::shared_ptr<Slot>& slot);
  void Arm(const std::shared_ptr<Slot>& slot, SteadyTime deadline);
  void Disarm(const std::shared_ptr<Slot>& slot);
  // Armed and not yet fired.
  bool IsArmed(const std::shared_ptr<Slot>& slot) const;
  void Await(const std::shared_ptr<Slot>& slot, std::function<void(bool)> complete);
  void CancelWait(const std::shared_ptr<Slot>& slot);
  // The completions of the waits that are due, taken out under the lock.
  std::vector<std::function<void(bool)>> TakeDueLocked();

  mutable std::mutex mutex_;
  std::condition_variable armed_changed_;
  SteadyTime now_;
  // WallNow() - Now(), as an instant: the wall time of the steady epoch.
  WallTime wall_at_start_;
  std::vector<std::shared_ptr<Slot>> slots_;
};

}  // namespace common
