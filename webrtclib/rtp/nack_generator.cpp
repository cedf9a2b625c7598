/*
 * Tracks the holes in a 16-bit sequence as 64-bit indexes in an ordered map. OnPacket opens and
 * closes holes, and Due hands them out and retires spent ones. Both change the entries
 * NextDeadline reads, so its result goes stale after either call.
 */
#include "webrtclib/rtp/nack_generator.hpp"

#include <algorithm>

namespace webrtclib::rtp {

NackGenerator::NackGenerator(NackSettings settings) : settings_(settings) {}

int64_t NackGenerator::Unwrap(uint16_t seq) const {
  // The signed difference picks the nearest index across a wrap: with highest_ 65535, seq 2 gives
  // diff 3 and index 65538.
  const auto diff = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(highest_)));
  return highest_ + diff;
}

bool NackGenerator::OnPacket(uint16_t seq, common::SteadyTime now) {
  if (!started_) {
    started_ = true;
    highest_ = seq;
    return true;
  }
  const int64_t index = Unwrap(seq);
  if (index <= highest_) {
    auto it = missing_.find(index);
    if (it == missing_.end()) return false;
    missing_.erase(it);
    ++counters_.Recovered;
    return true;
  }
  const int64_t gap = index - highest_ - 1;
  if (gap > static_cast<int64_t>(settings_.MaxGap)) {
    // A new start of the numbering: nothing between is worth asking for.
    counters_.GivenUp += missing_.size();
    missing_.clear();
  } else {
    // Only the last MaxMissing numbers of a long gap are worth tracking.
    const int64_t first = std::max(highest_ + 1, index - static_cast<int64_t>(settings_.MaxMissing));
    counters_.GivenUp += static_cast<uint64_t>(first - (highest_ + 1));
    for (int64_t i = first; i < index; ++i) missing_.emplace(i, Entry{0, now});
  }
  highest_ = index;
  Trim();
  return true;
}

void NackGenerator::Trim() {
  const int64_t oldest = highest_ - static_cast<int64_t>(settings_.MaxMissing);
  while (!missing_.empty() && missing_.begin()->first < oldest) {
    missing_.erase(missing_.begin());
    ++counters_.GivenUp;
  }
}

std::vector<uint16_t> NackGenerator::Due(common::SteadyTime now) {
  std::vector<uint16_t> out;
  for (auto it = missing_.begin(); it != missing_.end();) {
    if (it->second.due > now) {
      ++it;
      continue;
    }
    // Checked only once due again, so the last request still gets a full RetryInterval to be
    // answered.
    if (it->second.retries >= settings_.MaxRetries) {
      ++counters_.GivenUp;
      it = missing_.erase(it);
      continue;
    }
    out.push_back(static_cast<uint16_t>(it->first));
    ++it->second.retries;
    it->second.due = now + settings_.RetryInterval;
    ++counters_.Requested;
    ++it;
  }
  return out;
}

std::optional<common::SteadyTime> NackGenerator::NextDeadline() const {
  std::optional<common::SteadyTime> next;
  for (const auto& [index, e] : missing_) {
    // The map is ordered by index, not by due time, so every entry is compared.
    if (!next || e.due < *next) next = e.due;
  }
  return next;
}

}  // namespace webrtclib::rtp
