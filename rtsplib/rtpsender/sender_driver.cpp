/*
 * Runs a sender's report schedule on a strand: the timer asks the sender for the next due instant
 * and, once it comes, for the report to hand out.
 */
#include "rtsplib/rtpsender/sender_driver.hpp"

namespace rivelka::rtpsender {

Driver::Driver(Sender& sender, common::Strand strand, common::Clock& clock)
    : sender_(sender), clock_(clock), reports_(std::move(strand), clock) {}

common::Status Driver::Initialize() {
  if (auto st = sender_.Initialize(); !st) return st;
  reports_.Start([this] { return sender_.NextReport(); },
                 [this](common::SteadyTime now) {
                   auto report = sender_.Report(now);
                   // Without a callback the report is dropped, though Report has already moved the
                   // schedule on.
                   if (report && WritePacketRTCP) WritePacketRTCP(rtcp::Packet(std::move(*report)));
                 });
  return common::Ok();
}

void Driver::ProcessPacket(const rtp::Packet& pkt, ntp::Time ntp, bool pts_equals_dts) {
  // Counted before Reschedule, so that NextReport already has its instant when the timer asks
  // again.
  sender_.ProcessPacket(pkt, ntp, pts_equals_dts, clock_.Now());
  // Only the first anchoring packet moves the schedule.
  if (pts_equals_dts && !anchored_) {
    anchored_ = true;
    reports_.Reschedule();
  }
}

void Driver::Close() { reports_.Close(); }

common::Task<void> Driver::AsyncClose() { co_await reports_.AsyncClose(); }

}  // namespace rivelka::rtpsender
