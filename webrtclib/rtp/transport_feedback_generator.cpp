/*
 * Collects arrival times under unwrapped 64-bit packet numbers and turns them, round by round,
 * into transport-wide feedback messages. `OnPacket` fills `pending_`; `Build` walks it in order,
 * splits it into as many messages as needed, empties it and moves `next_base_` on, which makes
 * `OnPacket` refuse numbers already covered. The caller polls `NextDeadline` and calls `Build`;
 * nothing here runs on its own.
 */
#include "webrtclib/rtp/transport_feedback_generator.hpp"

#include <limits>

namespace webrtclib::rtp {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// Rounds down also below zero, where plain division rounds up: -5 by 4 gives -2, not -1. An
// arrival earlier than the epoch thus still gets a reference time that is not after it.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

TransportFeedbackGenerator::TransportFeedbackGenerator(uint32_t sender_ssrc) : sender_ssrc_(sender_ssrc) {}

int64_t TransportFeedbackGenerator::Unwrap(uint16_t seq) const {
  // The signed 16-bit distance picks the nearest number: with `highest_` at 65,535, number 2 is 3
  // ahead and becomes 65,538; after that, 65,535 is 3 behind and stays 65,535.
  const auto diff = static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(highest_)));
  return highest_ + diff;
}

void TransportFeedbackGenerator::OnPacket(uint16_t seq, uint32_t media_ssrc, common::SteadyTime arrival) {
  if (!started_) {
    started_ = true;
    highest_ = seq;
    epoch_ = arrival;
    media_ssrc_ = media_ssrc;
  }
  const int64_t index = Unwrap(seq);
  if (next_base_ && index < *next_base_) {
    ++late_;
    return;
  }
  if (pending_.size() >= MaxPending && !pending_.contains(index)) {
    ++dropped_;
    return;
  }
  pending_.emplace(index, arrival);
  if (index > highest_) highest_ = index;
  if (!next_round_) next_round_ = arrival + Interval;
}

std::optional<common::SteadyTime> TransportFeedbackGenerator::NextDeadline() const {
  if (pending_.empty()) return std::nullopt;
  return next_round_;
}

std::vector<rivelka::rtcp::TransportWideFeedback> TransportFeedbackGenerator::Build(common::SteadyTime now) {
  std::vector<rivelka::rtcp::TransportWideFeedback> out;
  next_round_ = now + Interval;
  if (pending_.empty()) return out;
  int64_t base = next_base_.value_or(pending_.begin()->first);
  const int64_t last = pending_.rbegin()->first;
  std::vector<std::optional<int16_t>> arrival;
  auto it = pending_.begin();
  // While `base` has not passed `last`, the entry of `last` is unconsumed, so `it` is valid here.
  while (base <= last) {
    // The first received packet of this feedback sets its reference time.
    const auto first = duration_cast<microseconds>(it->second - epoch_).count();
    const int64_t reference = FloorDiv(first, rivelka::rtcp::TransportFeedbackReferenceMicros);
    int64_t previous = reference * rivelka::rtcp::TransportFeedbackReferenceMicros;
    arrival.clear();
    int64_t seq = base;
    for (; seq <= last && arrival.size() < MaxStatusesPerFeedback; ++seq) {
      if (it == pending_.end() || it->first != seq) {
        arrival.emplace_back();
        continue;
      }
      const auto at = duration_cast<microseconds>(it->second - epoch_).count();
      // Rounded to the delta unit, carried from the rounded previous.
      const int64_t delta = (at - previous) / rivelka::rtcp::TransportFeedbackDeltaMicros;
      if (delta < std::numeric_limits<int16_t>::min() || delta > std::numeric_limits<int16_t>::max()) {
        if (!arrival.empty()) break;  // a feedback of its own, with its own reference
        // Cannot be expressed even as the first packet: report it lost.
        arrival.emplace_back();
        ++it;
        continue;
      }
      arrival.emplace_back(static_cast<int16_t>(delta));
      // Adds the rounded step, so that rounding errors do not add up over the deltas.
      previous += delta * rivelka::rtcp::TransportFeedbackDeltaMicros;
      ++it;
    }
    // The 24-bit reference time wraps, as the receiver expects.
    auto ref24 = static_cast<int32_t>(reference & 0xFFFFFF);
    // Sign-extends the 24 bits: 0xFFFFFF becomes -1.
    if (ref24 & 0x800000) ref24 -= 0x1000000;
    out.push_back(rivelka::rtcp::TransportWideFeedback::Build(sender_ssrc_, media_ssrc_, static_cast<uint16_t>(base),
                                                              ref24, feedback_count_++, arrival));
    base = seq;
  }
  next_base_ = last + 1;
  pending_.clear();
  return out;
}

}  // namespace webrtclib::rtp
