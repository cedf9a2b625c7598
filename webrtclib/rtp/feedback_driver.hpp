// The feedback timer of a `MediaReceiver`, on the connection's strand: it
// hands the NACKs and transport-wide feedback that the receiver has due to
// `WriteRTCP`, at the instants the receiver asks for (every 100 ms for
// transport-wide feedback, at once for a new gap).
//
//   MediaReceiver rx(...);
//   FeedbackDriver driver(rx, strand, clock);
//   driver.WriteRTCP = [&](std::span<const rtcp::Packet> p) { sender.WriteRTCP(p); };
//   driver.Start();
//   ... on the strand: rx.ReceiveRTP(datagram, clock.Now()); driver.Poke();
//   driver.Close();
#pragma once

#include <functional>
#include <optional>
#include <span>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/deadline_task.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "webrtclib/rtp/media_receiver.hpp"

namespace webrtclib::rtp {

class FeedbackDriver {
 public:
  // One compound packet of at most MaxFeedbackCompound bytes; runs on the
  // strand.
  std::function<void(std::span<const rivelka::rtcp::Packet>)> WriteRTCP;

  // The receiver and the clock outlive the driver; the receiver is used on
  // the strand only.
  FeedbackDriver(MediaReceiver& receiver, common::Strand strand, common::Clock& clock = common::SteadyClock());
  FeedbackDriver(const FeedbackDriver&) = delete;
  FeedbackDriver& operator=(const FeedbackDriver&) = delete;

  // Once.
  void Start();
  // After packets were received: arms the timer earlier when the receiver
  // now has something due sooner. On the strand.
  void Poke();
  // Ends the timer and waits for it (threads outside the pool; tasks use
  // AsyncClose). Idempotent.
  void Close();
  common::Task<void> AsyncClose();

 private:
  MediaReceiver& receiver_;
  common::DeadlineTask task_;
  std::optional<common::SteadyTime> armed_;
  bool started_ = false;
};

}  // namespace webrtclib::rtp
