// Transport-wide congestion control feedback for what a connection received
// (draft-holmer-rmcat-transport-wide-cc-extensions-01): the sender numbers
// every packet of the transport in a header extension, and the receiver
// reports, every `Interval`, which numbers arrived and when, so that the
// sender can estimate the bandwidth (a browser's sending bitrate climbs only
// on this feedback).
//
// An engine fed the transport-wide sequence number and arrival time of
// each packet, and the time:
//
//   TransportFeedbackGenerator twcc(local_ssrc);
//   twcc.OnPacket(*seq, pkt.SSRC, now);
//   ... at twcc.NextDeadline(): for (auto& fb : twcc.Build(now)) send(fb);
//
// Each feedback covers the numbers from the first one not yet reported
// (so that packets lost since the last feedback are reported as such) to
// the highest one received; a packet that arrives after its number was
// reported is left out. At most `MaxPending` arrivals wait between two
// feedbacks (more are dropped and counted), and one feedback covers at most
// `MaxStatusesPerFeedback` numbers, so that it fits a datagram; the rest go
// in further feedback packets of the same round.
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
#include "rtsplib/rtcp/transport_wide_feedback.hpp"

namespace webrtclib::rtp {

class TransportFeedbackGenerator {
 public:
  static constexpr std::chrono::milliseconds Interval{100};
  static constexpr size_t MaxPending = 8192;
  static constexpr size_t MaxStatusesPerFeedback = 400;

  explicit TransportFeedbackGenerator(uint32_t sender_ssrc);

  // Takes the arrival of the packet numbered `seq`, of the media stream
  // `media_ssrc`. A number received twice keeps its first arrival.
  void OnPacket(uint16_t seq, uint32_t media_ssrc, common::SteadyTime arrival);

  // The feedback due at `now`: nothing when nothing arrived since the last
  // one. The next round is due Interval after `now`.
  [[nodiscard]] std::vector<rivelka::rtcp::TransportWideFeedback> Build(common::SteadyTime now);

  // When the next feedback is due: Interval after the first arrival or the
  // last round; nothing while nothing waits.
  [[nodiscard]] std::optional<common::SteadyTime> NextDeadline() const;

  [[nodiscard]] uint64_t Dropped() const { return dropped_; }
  [[nodiscard]] uint64_t Late() const { return late_; }

 private:
  [[nodiscard]] int64_t Unwrap(uint16_t seq) const;

  uint32_t sender_ssrc_;
  uint32_t media_ssrc_ = 0;
  bool started_ = false;
  int64_t highest_ = 0;               // highest number received, unwrapped
  std::optional<int64_t> next_base_;  // the first number not yet reported
  std::map<int64_t, common::SteadyTime> pending_;
  common::SteadyTime epoch_{};  // the reference times count from here
  std::optional<common::SteadyTime> next_round_;
  uint8_t feedback_count_ = 0;
  uint64_t dropped_ = 0;
  uint64_t late_ = 0;
};

}  // namespace webrtclib::rtp
