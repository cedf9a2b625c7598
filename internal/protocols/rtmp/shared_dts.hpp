// The decode times of an H.264 or H.265 track, worked out once for the
// players of a stream that started at the same random-access unit.
//
// A player's decode times come from an extractor of its own, made at its
// first random-access unit and fed every unit it gets: its results depend
// only on where it started and on the units it was fed. Players of a
// stream get the same units in the same order, so the players that started
// at the same unit share one run of the extractor: the first one to reach
// a unit extracts its time, the others read it.
//
//   SharedDTS<h264::DTSExtractor> shared;        // one per track, shared
//   SharedDTS<h264::DTSExtractor>::Cursor c;     // one per player
//   if (!c.Active()) {
//     if (!random_access) return;                // not before the first one
//     c.Begin(shared, key);
//   }
//   auto dts = c.Extract(key, views, pts);       // nullopt: refused, c ended
//
// A player that does not get the unit the run holds next (it lost units of
// its queue, or the run's first player did) goes on with an extractor of
// its own, copied from the run's state before that unit: its results stay
// those of an extractor of its own. A unit is told from another by its
// first NAL unit (whose buffer the run holds while it keeps the unit), its
// NAL unit count and its time.
//
// What a run keeps is bounded: the units that some player of the run has
// not reached yet, and while players may still join at its start, the
// units from there. A player more than `maxKept` units behind the first
// one of its run is ended (its next Extract returns nullopt), as if its
// extractor had refused the unit: it starts again at a random-access unit.
//
// Thread safety: a cursor is used by one thread at a time (its player's
// callbacks); runs and the shared object take locks of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/adaptive_mutex.hpp"
#include "common/bytes.hpp"

namespace velm::protocols::rtmp {

// Tells units of a stream apart.
struct UnitKey {
  common::SharedBytes first;  // the first NAL unit
  size_t count = 0;           // NAL units
  int64_t pts = 0;

  [[nodiscard]] bool Same(const UnitKey& o) const noexcept {
    return first.data() == o.first.data() && first.size() == o.first.size() && count == o.count && pts == o.pts;
  }
};

template <typename X>
class SharedDTS {
 public:
  // Units a run keeps at most.
  static constexpr size_t maxKept = 256;
  // While a run holds no more units than this, players may join at its
  // start: the players waiting for a random-access unit all get it at about
  // the same time, and the units kept for them stay few (their buffers
  // with them).
  static constexpr size_t joinWindow = 8;

  class Cursor;

 private:
  struct Entry {
    UnitKey key;
    std::optional<int64_t> dts;  // nullopt: refused by the extractor
    X before;                    // the extractor's state before the unit
    uint32_t pending = 0;        // players of the run that have not read it
  };

  struct Run {
    // Every player of the run takes it for every unit, on all the pool's
    // threads at about the same time.
    common::AdaptiveMutex mutex;
    UnitKey start;  // while players may join (first.data() set)
    X head;         // the extractor after the last unit kept
    std::deque<Entry> entries;
    uint64_t base = 0;  // index of entries.front()
    uint32_t cursors = 0;

    // Lets go of the units that every player has read (none while players
    // may join), and of the oldest ones beyond the bound.
    void Trim() {
      if (start.first.data() != nullptr && entries.size() > joinWindow) start = UnitKey{};
      while (!entries.empty() &&
             (entries.size() > maxKept || (start.first.data() == nullptr && entries.front().pending == 0))) {
        entries.pop_front();
        ++base;
      }
    }
  };

 public:
  class Cursor {
   public:
    Cursor() = default;
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor() { Reset(); }

    // Whether the cursor has an extractor (a run or its own).
    [[nodiscard]] bool Active() const noexcept { return run_ != nullptr || own_ != nullptr; }
    // Whether it goes on alone (for tests).
    [[nodiscard]] bool Alone() const noexcept { return own_ != nullptr; }

    // Starts at a random-access unit: joins the run that started at the
    // same unit, or starts one.
    void Begin(SharedDTS& shared, const UnitKey& k) {
      Reset();
      run_ = shared.RunAt(k);
      pos_ = 0;
    }

    // The decode time of the next unit (its NAL units and time); nullopt
    // when the extractor refuses it, and the cursor ends then.
    std::optional<int64_t> Extract(const UnitKey& k, const std::vector<common::ByteView>& views, int64_t pts) {
      if (own_ == nullptr && run_ == nullptr) return std::nullopt;
      if (own_ == nullptr) {
        std::unique_lock lock(run_->mutex);
        Run& r = *run_;
        if (pos_ < r.base) {
          // Too far behind: what it needs is gone.
          Leave(lock);
          return std::nullopt;
        }
        const size_t i = pos_ - r.base;
        if (i == r.entries.size()) {
          // The first of the run to get this unit.
          Entry e{k, std::nullopt, r.head, r.cursors - 1};
          auto d = r.head.Extract(views, pts);
          if (d) e.dts = *d;
          const auto dts = e.dts;
          r.entries.push_back(std::move(e));
          ++pos_;
          r.Trim();
          if (!dts) Leave(lock);
          return dts;
        }
        Entry& e = r.entries[i];
        if (e.key.Same(k)) {
          const auto dts = e.dts;
          --e.pending;
          ++pos_;
          r.Trim();
          if (!dts) Leave(lock);
          return dts;
        }
        // Another unit than the run's: on alone from the run's state
        // before it.
        auto own = std::make_unique<X>(e.before);
        Leave(lock);
        own_ = std::move(own);
      }
      auto d = own_->Extract(views, pts);
      if (!d) {
        own_.reset();
        return std::nullopt;
      }
      return *d;
    }

    // Ends the cursor (its run lets go of what it kept for it).
    void Reset() {
      own_.reset();
      if (run_ == nullptr) return;
      std::unique_lock lock(run_->mutex);
      Leave(lock);
    }

   private:
    void Leave(std::unique_lock<common::AdaptiveMutex>& lock) {
      Run& r = *run_;
      for (size_t i = pos_ > r.base ? pos_ - r.base : 0; i < r.entries.size(); ++i) --r.entries[i].pending;
      --r.cursors;
      r.Trim();
      lock.unlock();
      run_.reset();
    }

    std::shared_ptr<Run> run_;
    uint64_t pos_ = 0;
    std::unique_ptr<X> own_;
  };

  // Runs that exist (for tests).
  [[nodiscard]] size_t Runs() {
    std::lock_guard lock(mutex_);
    std::erase_if(runs_, [](const auto& w) { return w.expired(); });
    return runs_.size();
  }

 private:
  std::shared_ptr<Run> RunAt(const UnitKey& k) {
    std::lock_guard lock(mutex_);
    std::erase_if(runs_, [](const auto& w) { return w.expired(); });
    for (const auto& w : runs_) {
      auto r = w.lock();
      if (!r) continue;
      std::lock_guard run_lock(r->mutex);
      if (r->start.first.data() == nullptr || r->base != 0 || !r->start.Same(k)) continue;
      ++r->cursors;
      for (auto& e : r->entries) ++e.pending;
      return r;
    }
    auto r = std::make_shared<Run>();
    r->start = k;
    r->head.Initialize();
    r->cursors = 1;
    runs_.push_back(r);
    return r;
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Run>> runs_;
};

}  // namespace velm::protocols::rtmp
