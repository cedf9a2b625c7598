// Feed health: every 2 s each live input is graded "ok", "warn" or "bad"
// from its bitrate, its frames in error and, for feeds over SRT, the link's
// loss, drops, round trip and capacity. The grading rules and the latency
// advice are plain functions; the loop and the page's handler are members of
// `Dashboard` (health.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/local_time.hpp"
#include "internal/defs/json.hpp"

namespace velm::dashboard {

// The history of a feed that the page charts: 90 ticks, 3 minutes.
inline constexpr size_t kHealthHistory = 90;

// One tick of one feed.
struct healthSample {
  common::LocalTime Time;
  double Kbps = 0;     // rounded to whole kbit/s
  double LossPct = 0;  // rounded to one decimal; 0 without SRT statistics
  double RTT = 0;      // rounded to whole ms; 0 without SRT statistics

  // {"t","kbps","loss","rtt"}
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// The grade of one feed and what it was made from.
struct feedHealth {
  std::string Name;
  std::string Score;  // "ok", "warn", "bad"; empty until graded
  std::vector<std::string> Reasons;
  bool SRT = false;  // SRT statistics were found on the last tick
  // The SRT figures keep their last values on ticks without statistics.
  double RTT = 0;
  double LossPct = 0;
  double RetransPct = 0;
  uint64_t Drops = 0;
  double LinkMbps = 0;
  int RecommendedLatencyMs = 0;
  std::string Via;  // "edge" when the figures come from the VPS edge
  double Kbps = 0;
  std::vector<healthSample> History;  // oldest first, at most kHealthHistory

  // {"name","score","reasons","srt","rtt","lossPct","retransPct","drops",
  // "linkMbps","recommendedLatencyMs","via","kbps","history"}; "reasons" is
  // always a list, "history" null while empty.
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// The feeds being graded, by path name: written by the loop, copied by the
// readers, all under `mutex`.
struct healthState {
  std::mutex mutex;
  std::map<std::string, feedHealth> feeds;
};

// What the loop remembers of a feed between ticks.
struct healthPrev {
  uint64_t bytes = 0;
  uint64_t framesErr = 0;
  struct {
    uint64_t received = 0, loss = 0, retrans = 0, drop = 0;
  } srt;
  std::string srtID;
  double avgKbps = 0;
  int64_t samples = 0;
  std::optional<common::SteadyTime> overSince;
  bool overAlerted = false;
};

// The figures of one SRT link that the grading uses.
struct srtLink {
  std::string ID;
  uint64_t Received = 0, Loss = 0, Retrans = 0, Drop = 0;  // received packets
  double RTT = 0;                                          // ms
  double LinkMbps = 0;
};

// The SRT latency to advise, in ms: the round trip times 3 to 8 depending
// on the loss, rounded up to 50 ms, within 120 and 8000.
[[nodiscard]] int recommendedLatency(double rtt, double loss);

// Grades the record from its figures, the frames in error of the interval,
// whether the bitrate collapsed and the exceeded ceiling (0: not exceeded).
void score(feedHealth& f, uint64_t framesErr, bool bitrateCollapsed, double overMbps);

}  // namespace velm::dashboard
