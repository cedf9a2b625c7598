// The report timer of a `Receiver`, on its owner's strand.
//
// The owner keeps the receiver and its driver side by side (the receiver
// declared first) and calls both only on its strand; the driver hands each
// due receiver report to `WritePacketRTCP` on that strand:
//
//   rtpreceiver::Receiver rr;           // settings as in receiver.hpp
//   rtpreceiver::Driver driver(rr, strand, clock);
//   driver.WritePacketRTCP = [this](const rtcp::Packet& p) { SendRTCP(p); };
//   if (auto st = driver.Initialize(); !st) ...
//   ... on the strand: rr.ProcessPacket2(std::move(pkt), clock.Now(), pts_equals_dts) ...
//   co_await driver.AsyncClose();       // or Close() off the pool
#pragma once

#include <functional>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/deadline_task.hpp"
#include "common/error.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtpreceiver/receiver.hpp"

namespace rivelka::rtpreceiver {

class Driver {
 public:
  // Sends a receiver report; runs on the strand.
  std::function<void(const rtcp::Packet&)> WritePacketRTCP;

  // The receiver and the clock must outlive the driver.
  Driver(Receiver& receiver, common::Strand strand, common::Clock& clock = common::SteadyClock());
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Initializes the receiver at the clock's time and starts the report
  // timer; the receiver's error when its settings are wrong (nothing is
  // started then). Once.
  [[nodiscard]] common::Status Initialize();

  // Stops the timer and waits until it has ended: no report is handed out
  // after it returns. For threads outside the runtime's pool; tasks use
  // AsyncClose. Idempotent; a no-op when Initialize did not succeed.
  void Close();
  common::Task<void> AsyncClose();

 private:
  Receiver& receiver_;
  common::Clock& clock_;
  common::DeadlineTask reports_;
};

}  // namespace rivelka::rtpreceiver
