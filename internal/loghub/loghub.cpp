/*
 * Keeps numbered log entries in a ring and wakes both coroutine and thread readers when one
 * arrives. Add stores under mutex_, then raises announced_ for waiting tasks and signals added_
 * for waiting threads. A reader that collects nothing remembers last_id_ under the same mutex and
 * waits for a higher one, so an Add in between is not missed.
 */
#include "internal/loghub/loghub.hpp"

#include <nlohmann/json.hpp>

#include "common/sync.hpp"

namespace velm::loghub {

nlohmann::ordered_json Entry::MarshalJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = ID;
  j["time"] = Time.RFC3339Nano();
  j["level"] = Level;
  j["message"] = Message;
  return j;
}

Hub::Hub() : waiters_(std::make_unique<common::WaiterList>()) { entries_.reserve(Capacity); }

// Defined here because the header only declares WaiterList, and deleting it needs the full type.
Hub::~Hub() = default;

void Hub::Add(logger::Level level, std::string message) {
  uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = ++last_id_;
    Entry e{last_id_, common::LocalTime::Now(), std::string(logger::String(level)), std::move(message)};
    // Must come before the moves below, which give up e.Level.
    ++counts_[e.Level];
    if (entries_.size() < Capacity) {
      entries_.push_back(std::move(e));
    } else {
      // The 2001st entry goes to slot 0 and next_ becomes 1, where entry 2, now the oldest, sits.
      entries_[next_] = std::move(e);
      next_ = (next_ + 1) % Capacity;
    }
  }
  // Readers that found nothing up to an earlier ID wake up; later readers
  // collect this entry directly. Concurrent Adds may get here out of order:
  // the announced ID only rises.
  waiters_->Update([this, id] {
    uint64_t seen = announced_.load(std::memory_order_relaxed);
    while (seen < id && !announced_.compare_exchange_weak(seen, id, std::memory_order_relaxed)) {
    }
  });
  added_.notify_all();
}

std::vector<Entry> Hub::Collect(uint64_t after_id) const {
  std::vector<Entry> out;
  const size_t n = entries_.size();
  for (size_t i = 0; i < n; ++i) {
    // next_ stays 0 until the ring is full, so this is plain order up to then; an empty hub never
    // gets to the % n.
    const Entry& e = entries_[(next_ + i) % n];
    if (e.ID > after_id) out.push_back(e);
  }
  return out;
}

std::vector<Entry> Hub::Since(uint64_t after_id) const {
  std::lock_guard lock(mutex_);
  return Collect(after_id);
}

common::Task<std::vector<Entry>> Hub::After(uint64_t after_id) {
  uint64_t seen = 0;
  {
    // This lock ends before the co_await: a task may resume on another thread, which must not
    // unlock this one's mutex.
    std::lock_guard lock(mutex_);
    auto found = Collect(after_id);
    if (!found.empty()) co_return found;
    seen = last_id_;
  }
  // The next Add after what was collected; a cancelled wait ends empty.
  auto added = [this, seen] { return announced_.load(std::memory_order_relaxed) > seen; };
  if (!co_await waiters_->TryWaitUntil(added)) co_return std::vector<Entry>{};
  std::lock_guard lock(mutex_);
  co_return Collect(after_id);
}

std::vector<Entry> Hub::AfterBlocking(uint64_t after_id, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  auto found = Collect(after_id);
  if (!found.empty()) return found;
  const uint64_t seen = last_id_;
  // False only when a stop was requested and no entry has come in.
  if (!added_.wait(lock, stop, [&] { return last_id_ != seen; })) return {};
  return Collect(after_id);
}

std::map<std::string, uint64_t> Hub::Counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace velm::loghub
