#include "rtsplib/rtpsender/sender.hpp"

#include <algorithm>
#include <mutex>

#include "common/actor.hpp"
#include "common/sync.hpp"

namespace rivelka::rtpsender {
namespace {

// Longest interval the report timer is armed for; longer periods are capped
// so that deadlines cannot overflow the clock.
constexpr std::chrono::nanoseconds MaxTimerPeriod = std::chrono::hours(24 * 365);

}  // namespace

Sender::Sender() = default;

Sender::~Sender() {
  if (actor_ && !actor_->Cancelled()) Close();
}

SteadyTime Sender::Now() const { return TimeNow ? TimeNow() : std::chrono::steady_clock::now(); }

common::Status Sender::Initialize() {
  // A timer needs a positive interval.
  if (Period <= std::chrono::nanoseconds::zero()) return common::Fail(ErrInvalidPeriod);
  if (Runtime == nullptr) return common::Fail(ErrNoRuntime);
  if (!TimeNow) TimeNow = [] { return std::chrono::steady_clock::now(); };

  first_packet_ = std::make_unique<common::Signal>();
  {
    // Packets counted before Initialize release the task as well.
    std::shared_lock lock(mutex_);
    if (first_rtp_packet_sent_) first_packet_->Set();
  }
  actor_ = std::make_unique<common::Actor>(*Runtime);
  actor_->Spawn([this] { return RunReports(); });
  return common::Ok();
}

void Sender::Close() {
  if (actor_) actor_->Close();
}

common::Task<void> Sender::AsyncClose() {
  if (actor_) co_await actor_->AsyncClose();
}

common::Task<void> Sender::RunReports() {
  if (ClockRate == 0) co_return;
  co_await first_packet_->Wait();

  common::Timer timer(co_await common::asio::this_coro::executor);
  const auto period =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::min(Period, MaxTimerPeriod));
  auto next = std::chrono::steady_clock::now();
  while (true) {
    auto report = BuildReport();
    if (report && WritePacketRTCP) WritePacketRTCP(rtcp::Packet(std::move(*report)));

    // Ticks at fixed instants from the first report; ticks missed while a
    // report was being sent are skipped.
    next += period;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next += ((now - next) / period + 1) * period;
    timer.Reset(next - now);
    co_await timer.Wait();
  }
}

void Sender::ProcessPacket(const rtp::Packet& pkt, ntp::Time ntp, bool pts_equals_dts) {
  bool first = false;
  {
    std::unique_lock lock(mutex_);
    if (pts_equals_dts) {
      first = !first_rtp_packet_sent_;
      first_rtp_packet_sent_ = true;
      last_rtp_ = pkt.Timestamp;
      last_ntp_ = ntp;
      last_system_ = Now();
      local_ssrc_ = pkt.SSRC;
    }
    last_sequence_number_ = pkt.SequenceNumber;
    ++sent_;
    octet_count_ += static_cast<uint32_t>(pkt.Payload.size());
  }
  if (first && first_packet_) first_packet_->Set();
}

void Sender::ProcessReceptionReport(const rtcp::ReceptionReport& report) {
  std::unique_lock lock(mutex_);
  reported_lost_ = report.TotalLost;
}

std::optional<Stats> Sender::Stats() const {
  std::shared_lock lock(mutex_);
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

std::optional<rtcp::SenderReport> Sender::BuildReport() const {
  std::shared_lock lock(mutex_);
  if (!first_rtp_packet_sent_) return std::nullopt;

  const auto elapsed = Now() - last_system_;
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
