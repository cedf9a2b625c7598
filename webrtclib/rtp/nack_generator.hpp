// Which packets of a received RTP stream to ask for again with a generic
// NACK (RFC 4585 section 6.2.1), and when.
//
// An engine: fed each sequence number received and the time, it reports the
// sequence numbers due for a request and its next deadline. A gap in the
// numbers makes every missing packet due at once; a packet still missing is
// asked for again every `RetryInterval`, at most `MaxRetries` times, and is
// given up when it falls more than `MaxMissing` packets behind the highest
// or a jump of more than `MaxGap` restarts the stream's numbering:
//
//   NackGenerator nacks;
//   if (!nacks.OnPacket(pkt.SequenceNumber, now)) { /* a duplicate: drop it */ }
//   ... at nacks.NextDeadline(): auto lost = nacks.Due(now);  // into GenericNack::PairsFor
//
// Not safe for concurrent use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "common/clock.hpp"

namespace webrtclib::rtp {

struct NackSettings {
  // Requests for one packet before it is given up.
  uint32_t MaxRetries = 10;
  std::chrono::nanoseconds RetryInterval = std::chrono::milliseconds(100);
  // Missing packets tracked: older ones are given up.
  size_t MaxMissing = 512;
  // A jump forward of more than this many numbers is a new start, not a loss.
  uint32_t MaxGap = 3000;
};

struct NackCounters {
  uint64_t Requested = 0;  // sequence numbers handed out by Due, retries included
  uint64_t GivenUp = 0;    // missing packets abandoned (retries spent, too old, or a restart)
  uint64_t Recovered = 0;  // missing packets that arrived after all
};

class NackGenerator {
 public:
  explicit NackGenerator(NackSettings settings = {});

  // Takes a received sequence number. False for a duplicate (a packet
  // already received, or older than anything tracked), which the caller
  // drops; true otherwise.
  bool OnPacket(uint16_t seq, common::SteadyTime now);

  // The missing sequence numbers due for a request at `now`, oldest first;
  // each is then due again RetryInterval later.
  [[nodiscard]] std::vector<uint16_t> Due(common::SteadyTime now);

  // When the next request is due; nothing when no packet is missing.
  [[nodiscard]] std::optional<common::SteadyTime> NextDeadline() const;

  [[nodiscard]] size_t Missing() const { return missing_.size(); }
  [[nodiscard]] const NackCounters& Counters() const { return counters_; }

 private:
  struct Entry {
    uint32_t retries = 0;
    common::SteadyTime due{};
  };
  // Extends a sequence number to 64 bits next to the highest one seen.
  [[nodiscard]] int64_t Unwrap(uint16_t seq) const;
  void Trim();

  NackSettings settings_;
  bool started_ = false;
  int64_t highest_ = 0;
  std::map<int64_t, Entry> missing_;
  NackCounters counters_;
};

}  // namespace webrtclib::rtp
