/*
 * Couples the receiver's report schedule to a strand timer: the receiver supplies due instants and
 * reports, the timer only waits.
 */
#include "rtsplib/rtpreceiver/receiver_driver.hpp"

namespace rivelka::rtpreceiver {

Driver::Driver(Receiver& receiver, common::Strand strand, common::Clock& clock)
    : receiver_(receiver), clock_(clock), reports_(std::move(strand), clock) {}

common::Status Driver::Initialize() {
  if (auto st = receiver_.Initialize(clock_.Now()); !st) return st;
  reports_.Start([this] { return receiver_.NextReport(); },
                 [this](common::SteadyTime now) {
                   // Called even when no callback is set, since Report also moves the due instant;
                   // otherwise NextReport would keep returning the one already past.
                   auto report = receiver_.Report(now);
                   if (report && WritePacketRTCP) WritePacketRTCP(rtcp::Packet(std::move(*report)));
                 });
  return common::Ok();
}

void Driver::Close() { reports_.Close(); }

common::Task<void> Driver::AsyncClose() { co_await reports_.AsyncClose(); }

}  // namespace rivelka::rtpreceiver
