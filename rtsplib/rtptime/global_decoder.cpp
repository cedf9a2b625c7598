#include "rtsplib/rtptime/global_decoder.hpp"

namespace rivelka::rtptime {
namespace {

// v × m / d in 64-bit integers without overflowing for large v; divisions
// truncate toward zero.
int64_t Scale(int64_t v, int64_t m, int64_t d) { return (v / d) * m + ((v % d) * m) / d; }

}  // namespace

void GlobalDecoder::Initialize() {
  std::lock_guard lock(mutex_);
  leading_track_ = nullptr;
  start_system_ = {};
  start_pts_ = 0;
  start_pts_clock_rate_ = 0;
  tracks_.clear();
}

std::chrono::steady_clock::time_point GlobalDecoder::Now() const { return Clock->Now(); }

std::optional<int64_t> GlobalDecoder::Decode(const GlobalDecoderTrack& track, const rtp::Packet& pkt) {
  return DecodeTrack(
      &track, track.ClockRate(),
      [](const void* t, const rtp::Packet& p) { return static_cast<const GlobalDecoderTrack*>(t)->PTSEqualsDTS(p); },
      pkt);
}

std::optional<int64_t> GlobalDecoder::Decode(const format::Format& track, const rtp::Packet& pkt) {
  return DecodeTrack(
      &track, track.ClockRate(),
      [](const void* t, const rtp::Packet& p) {
        return static_cast<const format::Format*>(t)->PTSEqualsDTS(p.Payload.View());
      },
      pkt);
}

std::optional<int64_t> GlobalDecoder::DecodeTrack(const void* track, int clock_rate, PTSEqualsDTSFn pts_equals_dts,
                                                  const rtp::Packet& pkt) {
  if (clock_rate <= 0) return std::nullopt;

  std::lock_guard lock(mutex_);

  if (auto it = tracks_.find(track); it != tracks_.end()) {
    // The difference read as a signed 32-bit number: a wrap from 2^32-1 to 0
    // goes on forward, a step back (B-frames) gives a smaller PTS.
    auto& data = it->second;
    data.overall += static_cast<int32_t>(pkt.Timestamp - data.prev);
    data.prev = pkt.Timestamp;
    if (track == leading_track_ && pts_equals_dts(track, pkt)) {
      start_system_ = Now();
      start_pts_ = data.overall;
    }
    return data.overall;
  }

  // A track starts only on a packet whose PTS equals its DTS.
  if (!pts_equals_dts(track, pkt)) return std::nullopt;

  const auto now = Now();
  if (leading_track_ == nullptr) {
    leading_track_ = track;
    start_system_ = now;
    start_pts_ = 0;
    start_pts_clock_rate_ = clock_rate;
  }
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_system_).count();
  const int64_t first = Scale(elapsed, clock_rate, 1'000'000'000) + Scale(start_pts_, clock_rate, start_pts_clock_rate_);
  tracks_[track] = TrackData{first, pkt.Timestamp};
  return first;
}

}  // namespace rivelka::rtptime
