// The prepared messages of the frames lately sent, shared by the players of
// a process: a unit reaches all readers of its stream as one object, so the
// message of a frame is built (encoded, marshalled, split into chunks) by
// the first player that sends it and only referenced by the others.
//
//   SharedFrames cache(8, 16, std::chrono::milliseconds(250));
//   auto p = cache.Get(key, unit_buffers, now, [&] { return Prepare(...); });
//
// An entry is found by the frame's source buffers (which it holds, so that
// no other frame can show the same buffers while it lives) and by
// everything else the message depends on. Entries spread over a few
// independent parts by their buffers, so that players on different threads
// seldom wait for each other. What the cache holds is bounded by time as
// well as by count: an entry older than `keep` is released when a new one
// enters its part, so that a stream's frames stay about as long as its
// players take to send them, not as long as `parts * per_part` frames of
// every stream. A player that asks later than that builds the message
// again (the same bytes).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtmplib/rawmessage/writer.hpp"
#include "rtmplib/writer.hpp"

namespace velm::protocols::rtmp {

class SharedFrames {
 public:
  using Clock = std::chrono::steady_clock;
  using PreparedRef = std::shared_ptr<const marvoth::rawmessage::Prepared>;

  struct Key {
    marvoth::Writer::FrameKind kind{};
    uint8_t track_id = 0;
    bool key = false;
    marvoth::Duration pts{};
    marvoth::Duration dts{};
    friend bool operator==(const Key&, const Key&) = default;
  };

  SharedFrames(size_t parts, size_t per_part, Clock::duration keep)
      : parts_(std::make_unique<Part[]>(parts)), count_(parts), per_part_(per_part), keep_(keep) {
    for (size_t i = 0; i < count_; ++i) parts_[i].entries.resize(per_part_);
  }

  // The message of the frame: the one in the cache, or the one `build`
  // returns (then kept, unless another player kept its own meanwhile: that
  // one is returned).
  template <typename Build>
  common::Result<PreparedRef> Get(const Key& k, std::span<const common::SharedBytes> src, Clock::time_point now,
                                  Build&& build) {
    Part& part = parts_[PartOf(k, src)];
    {
      // Every player of a stream looks for the same entries at about the
      // same time: lookups share the lock.
      std::shared_lock lock(part.mutex);
      if (const auto* e = part.Find(k, src)) return e->prepared;
    }
    common::Result<PreparedRef> p = build();
    if (!p) return p;
    std::unique_lock lock(part.mutex);
    // Another player may have built it meanwhile: its message is the one sent.
    if (const auto* e = part.Find(k, src)) return e->prepared;
    // What has been kept long enough leaves (with the buffers it holds).
    for (auto& e : part.entries) {
      if (e.prepared && now - e.made > keep_) e = Entry{};
    }
    Entry& e = part.entries[part.next];
    part.next = (part.next + 1) % per_part_;
    e.key = k;
    e.src.assign(src.begin(), src.end());
    e.prepared = *p;
    e.made = now;
    return p;
  }

 private:
  struct Entry {
    Key key{};
    std::vector<common::SharedBytes> src;
    PreparedRef prepared;
    Clock::time_point made{};
  };

  struct Part {
    std::shared_mutex mutex;
    std::vector<Entry> entries;
    size_t next = 0;

    [[nodiscard]] const Entry* Find(const Key& k, std::span<const common::SharedBytes> src) const {
      for (const auto& e : entries) {
        if (e.prepared && e.key == k && Same(e.src, src)) return &e;
      }
      return nullptr;
    }
  };

  static bool Same(const std::vector<common::SharedBytes>& a, std::span<const common::SharedBytes> b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i].data() != b[i].data() || a[i].size() != b[i].size()) return false;
    }
    return true;
  }

  [[nodiscard]] size_t PartOf(const Key& k, std::span<const common::SharedBytes> src) const {
    auto h = static_cast<size_t>(k.pts.count());
    if (!src.empty()) h ^= reinterpret_cast<uintptr_t>(src[0].data()) >> 4;
    return (h ^ (h >> 7)) % count_;
  }

  std::unique_ptr<Part[]> parts_;
  size_t count_;
  size_t per_part_;
  Clock::duration keep_;
};

}  // namespace velm::protocols::rtmp
