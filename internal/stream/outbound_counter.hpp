// The count of bytes a stream has handed to its readers.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velm::stream {

// Added to by the threads that run the readers' callbacks, each on a cache
// line of its own (threads are spread over the lines in the order they
// first add), so that the readers of a stream, run on every thread of the
// pool for every unit, do not all write one line. Any thread.
class OutboundCounter {
 public:
  void Add(uint64_t n) noexcept { shards_[Mine()].n.fetch_add(n, std::memory_order_relaxed); }
  [[nodiscard]] uint64_t Get() const noexcept {
    uint64_t sum = 0;
    for (const auto& s : shards_) sum += s.n.load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr size_t shards = 8;
  struct alignas(64) Shard {
    std::atomic<uint64_t> n{0};
  };
  static size_t Mine() noexcept {
    static std::atomic<size_t> next{0};
    thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % shards;
    return mine;
  }

  std::array<Shard, shards> shards_;
};

}  // namespace velm::stream
