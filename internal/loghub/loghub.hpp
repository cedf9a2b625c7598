// An in-memory log: the last 2000 entries, counts per level, and a long
// poll for entries newer than the last one a reader has seen.
//
// The core keeps one hub for the dashboard log and one each for NDI and
// cluster events; the dashboard shows them and polls for more:
//
//   loghub::Hub hub;
//   hub.Add(logger::Level::Warn, "disk almost full");
//   auto entries = co_await hub.After(last_seen_id);   // waits for news
//
// Entries are numbered from 1; the oldest is overwritten once 2000 are held.
// Counts keep every entry ever added. Every member is safe from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/asio.hpp"
#include "common/local_time.hpp"
#include "internal/logger/writer.hpp"

namespace common {
class WaiterList;
}  // namespace common

namespace velm::loghub {

// The number of entries a hub holds.
inline constexpr size_t Capacity = 2000;

struct Entry {
  uint64_t ID = 0;          // "id": rising by one from 1
  common::LocalTime Time;   // "time": local time of Add
  std::string Level;        // "level": "debug", "info", "warn" or "error"
  std::string Message;      // "message"

  // {"id":1,"time":"<RFC 3339 with nanoseconds>","level":"info","message":"..."}
  [[nodiscard]] nlohmann::ordered_json MarshalJSON() const;

  friend bool operator==(const Entry&, const Entry&) = default;
};

class Hub {
 public:
  Hub();
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Appends an entry (a level outside 1-4 is recorded and counted as
  // "error") and wakes every waiting reader.
  void Add(logger::Level level, std::string message);

  // The entries whose ID is greater than after_id, oldest first, without
  // waiting (empty when there is none).
  [[nodiscard]] std::vector<Entry> Since(uint64_t after_id) const;

  // The entries whose ID is greater than after_id, oldest first. When there
  // is none, waits for the next Add and then returns what is newer (possibly
  // nothing, when after_id lies ahead of the hub). Cancelling the calling
  // task ends the wait with an empty list.
  common::Task<std::vector<Entry>> After(uint64_t after_id);

  // The same for threads outside the runtime's pool: a stop request ends
  // the wait with an empty list.
  [[nodiscard]] std::vector<Entry> AfterBlocking(uint64_t after_id, std::stop_token stop);

  // Entries added per level word since the hub was made: a copy.
  [[nodiscard]] std::map<std::string, uint64_t> Counts() const;

 private:
  std::vector<Entry> Collect(uint64_t after_id) const;  // under mutex_

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // grows to Capacity, then a ring
  size_t next_ = 0;             // once full: the oldest entry, replaced next
  uint64_t last_id_ = 0;
  std::map<std::string, uint64_t> counts_;
  // The highest ID whose Add has woken the waiting tasks; read by their
  // conditions under the list's lock. A cancelled wait (a long poll's time
  // limit) ends without an exception.
  std::atomic<uint64_t> announced_{0};
  std::unique_ptr<common::WaiterList> waiters_;
  // Wakes the waiting threads.
  std::condition_variable_any added_;
};

}  // namespace velm::loghub
