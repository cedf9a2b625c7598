// The report timer of a `Sender`, on its owner's strand.
//
// The owner keeps the sender and its driver side by side (the sender
// declared first) and calls both only on its strand. It tells the driver of
// every packet sent (the driver reads the clock and moves its timer when the
// first report becomes due); the driver hands each due sender report to
// `WritePacketRTCP` on that strand:
//
//   rtpsender::Sender s;                // settings as in sender.hpp
//   rtpsender::Driver driver(s, strand, clock);
//   driver.WritePacketRTCP = [this](const rtcp::Packet& p) { SendRTCP(p); };
//   if (auto st = driver.Initialize(); !st) ...
//   ... on the strand: driver.ProcessPacket(pkt, ntp, pts_equals_dts) ...
//   co_await driver.AsyncClose();       // or Close() off the pool
#pragma once

#include <functional>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/deadline_task.hpp"
#include "common/error.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtpsender/sender.hpp"

namespace rivelka::rtpsender {

class Driver {
 public:
  // Sends a sender report; runs on the strand.
  std::function<void(const rtcp::Packet&)> WritePacketRTCP;

  // The sender and the clock must outlive the driver.
  Driver(Sender& sender, common::Strand strand, common::Clock& clock = common::SteadyClock());
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Initializes the sender and starts the report timer; the sender's error
  // when its settings are wrong (nothing is started then). Once.
  [[nodiscard]] common::Status Initialize();

  // The sender's ProcessPacket at the clock's time. On the strand.
  void ProcessPacket(const rtp::Packet& pkt, ntp::Time ntp, bool pts_equals_dts);

  // Stops the timer and waits until it has ended: no report is handed out
  // after it returns. For threads outside the runtime's pool; tasks use
  // AsyncClose. Idempotent; a no-op when Initialize did not succeed.
  void Close();
  common::Task<void> AsyncClose();

 private:
  Sender& sender_;
  common::Clock& clock_;
  bool anchored_ = false;  // an anchoring packet was passed on
  common::DeadlineTask reports_;
};

}  // namespace rivelka::rtpsender
