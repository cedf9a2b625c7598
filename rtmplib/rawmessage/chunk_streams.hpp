// The per-chunk-stream states of one direction of a connection, created on
// first use: a connection uses a handful of the 62 possible chunk streams
// (2 to 63), so only those take room.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace marvoth::rawmessage {

template <typename T>
class ChunkStreams {
 public:
  // The state of chunk stream `id` (below 64), created when first used.
  // References stay valid until the next creation or Clear.
  T& operator[](uint8_t id) {
    uint8_t& slot = index_[id & 0x3F];
    if (slot == 0) {
      states_.emplace_back();
      slot = static_cast<uint8_t>(states_.size());
    }
    return states_[slot - 1];
  }

  // The state of chunk stream `id`, nullptr when not used yet.
  T* Find(uint8_t id) {
    const uint8_t slot = index_[id & 0x3F];
    return slot == 0 ? nullptr : &states_[slot - 1];
  }
  const T* Find(uint8_t id) const {
    const uint8_t slot = index_[id & 0x3F];
    return slot == 0 ? nullptr : &states_[slot - 1];
  }

  // Forgets every chunk stream and gives their room back.
  void Clear() {
    index_.fill(0);
    states_ = {};
  }

  [[nodiscard]] size_t Used() const { return states_.size(); }

 private:
  std::array<uint8_t, 64> index_{};
  std::vector<T> states_;
};

}  // namespace marvoth::rawmessage
