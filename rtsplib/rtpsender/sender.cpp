#include "rtsplib/rtpsender/sender.hpp"

#include <algorithm>

#include "common/clock.hpp"

namespace rivelka::rtpsender {
namespace {

// Longest interval between reports; longer periods are capped so that
// deadlines cannot overflow the clock.
constexpr std::chrono::nanoseconds MaxTimerPeriod = std::chrono::hours(24 * 365);

}  // namespace

common::Status Sender::Initialize() {
  // Reports come a positive interval apart.
  if (Period <= std::chrono::nanoseconds::zero()) return common::Fail(ErrInvalidPeriod);
  initialized_ = true;
  return common::Ok();
}

void Sender::ProcessPacket(const rtp::Packet& pkt, ntp::Time ntp, bool pts_equals_dts, SteadyTime now) {
  ProcessSent(pkt.SequenceNumber, pkt.Timestamp, pkt.SSRC, pkt.Payload.size(), ntp, pts_equals_dts, now);
}

void Sender::ProcessSent(uint16_t sequence_number, uint32_t timestamp, uint32_t ssrc, size_t payload_size,
                         ntp::Time ntp, bool pts_equals_dts, SteadyTime now) {
  if (pts_equals_dts) {
    if (!first_rtp_packet_sent_) next_report_ = now;  // the first report goes at once
    first_rtp_packet_sent_ = true;
    last_rtp_ = timestamp;
    last_ntp_ = ntp;
    last_system_ = now;
    local_ssrc_ = ssrc;
  }
  last_sequence_number_ = sequence_number;
  ++sent_;
  octet_count_ += static_cast<uint32_t>(payload_size);
}

void Sender::ProcessRun(const SentRun& run) {
  if (run.Packets == 0) return;
  if (run.Anchored) {
    if (!first_rtp_packet_sent_) next_report_ = run.First.Now;  // the first report goes at once
    first_rtp_packet_sent_ = true;
    last_rtp_ = run.Last.Timestamp;
    last_ntp_ = run.Last.NTP;
    last_system_ = run.Last.Now;
    local_ssrc_ = run.Last.SSRC;
  }
  last_sequence_number_ = run.LastSequenceNumber;
  sent_ += run.Packets;
  octet_count_ += run.OctetCount;
}

void Sender::ProcessReceptionReport(const rtcp::ReceptionReport& report) { reported_lost_ = report.TotalLost; }

std::optional<Stats> Sender::Stats() const {
  if (!first_rtp_packet_sent_) return std::nullopt;
  rtpsender::Stats s;
  s.Sent = sent_;
  s.LastSequenceNumber = last_sequence_number_;
  s.LastRTP = last_rtp_;
  s.LastNTP = last_ntp_;
  s.ReportedLost = reported_lost_;
  s.TotalSent = sent_;
  return s;
}

std::optional<SteadyTime> Sender::NextReport() const {
  if (!initialized_ || ClockRate == 0) return std::nullopt;
  return next_report_;
}

std::optional<rtcp::SenderReport> Sender::Report(SteadyTime now) {
  if (!first_rtp_packet_sent_) return std::nullopt;
  if (initialized_ && next_report_) {
    const auto period = std::chrono::duration_cast<SteadyTime::duration>(std::min(Period, MaxTimerPeriod));
    // The first report starts the schedule; later ones keep its instants.
    next_report_ = reported_ ? common::NextTick(*next_report_, period, now) : now + period;
    reported_ = true;
  }

  const auto elapsed = now - last_system_;
  rtcp::SenderReport sr;
  sr.SSRC = local_ssrc_;
  // The packet's absolute time carried forward by the time elapsed since it
  // was sent, and its RTP time carried forward by as many clock ticks.
  sr.NTPTime = ntp::Encode(last_ntp_ + std::chrono::duration_cast<ntp::Time::duration>(elapsed));
  const double ticks = std::chrono::duration<double>(elapsed).count() * ClockRate;
  // The conversion is defined only in range; elapsed time on a steady clock
  // is never negative, and nothing near the limit is ever reached.
  const int64_t delta = ticks > 0 && ticks < 9.0e18 ? static_cast<int64_t>(ticks) : 0;
  sr.RTPTime = last_rtp_ + static_cast<uint32_t>(static_cast<uint64_t>(delta));
  sr.PacketCount = static_cast<uint32_t>(sent_);
  sr.OctetCount = octet_count_;
  return sr;
}

}  // namespace rivelka::rtpsender
