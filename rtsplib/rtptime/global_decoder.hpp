// Presentation times for the RTP packets of all tracks of one session.
//
// `GlobalDecoder` turns the 32-bit RTP timestamps of every track into 64-bit
// presentation timestamps (PTS, in each track's clock rate) that start near
// zero, never wrap, and share one origin across the tracks: the first track
// whose packet may anchor timing (its PTS equals its DTS) starts at 0, and a
// track that starts later starts at the time elapsed since the leading track
// last anchored, added to the leading track's PTS at that moment.
//
//   rtptime::GlobalDecoder dec;
//   dec.Initialize();
//   if (auto pts = dec.Decode(*format, pkt)) { ... *pts ... }
//
// Each reading task calls `Decode` for every packet of its track; the
// decoder serialises them with its own lock. Elapsed time is measured on a
// steady clock (`Clock`), never on the wall clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "common/clock.hpp"
#include "rtsplib/format/format.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace rivelka::rtptime {

// What the decoder needs of a track that is not a `Format` (such as an
// inbound WebRTC track). Tracks are told apart by identity (address).
class GlobalDecoderTrack {
 public:
  virtual ~GlobalDecoderTrack() = default;
  // RTP clock rate in Hz; 0 means unknown, and the track's packets get no time.
  [[nodiscard]] virtual int ClockRate() const = 0;
  // Whether the packet's timestamp is also its decode time.
  [[nodiscard]] virtual bool PTSEqualsDTS(const rtp::Packet& pkt) const = 0;
};

class GlobalDecoder {
 public:
  // The clock of elapsed time; not owned. Set before Initialize.
  common::Clock* Clock = &common::SteadyClock();

  // Empties the decoder. Called once before the first Decode.
  void Initialize();

  // The PTS of the packet in the track's clock rate, or nothing when the
  // track's clock rate is not positive or the track has not yet had a packet
  // whose PTS equals its DTS. The packet is not changed.
  [[nodiscard]] std::optional<int64_t> Decode(const GlobalDecoderTrack& track, const rtp::Packet& pkt);
  [[nodiscard]] std::optional<int64_t> Decode(const format::Format& track, const rtp::Packet& pkt);

 private:
  using PTSEqualsDTSFn = bool (*)(const void* track, const rtp::Packet& pkt);
  std::optional<int64_t> DecodeTrack(const void* track, int clock_rate, PTSEqualsDTSFn pts_equals_dts,
                                     const rtp::Packet& pkt);
  std::chrono::steady_clock::time_point Now() const;

  struct TrackData {
    int64_t overall = 0;  // last PTS returned, in the track's clock
    uint32_t prev = 0;    // RTP timestamp of the last packet decoded
  };

  std::mutex mutex_;
  const void* leading_track_ = nullptr;
  std::chrono::steady_clock::time_point start_system_{};
  int64_t start_pts_ = 0;
  int64_t start_pts_clock_rate_ = 0;
  std::map<const void*, TrackData> tracks_;
};

}  // namespace rivelka::rtptime
