#include "rtsplib/rtpreceiver/receiver.hpp"

#include <algorithm>
#include <cmath>

#include "common/clock.hpp"

namespace rivelka::rtpreceiver {
namespace {

constexpr size_t DefaultBufferSize = 64;
// Longest interval between reports; longer periods are capped so that
// deadlines cannot overflow the clock.
constexpr std::chrono::nanoseconds MaxTimerPeriod = std::chrono::hours(24 * 365);

SteadyTime::duration ReportPeriod(std::chrono::nanoseconds period) {
  return std::chrono::duration_cast<SteadyTime::duration>(std::min(period, MaxTimerPeriod));
}

// A non-negative double truncated to a 32-bit field, saturating.
uint32_t ToUint32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFF;
  return static_cast<uint32_t>(v);
}

}  // namespace

common::Status Receiver::Initialize(SteadyTime now) {
  if (BufferSize == 0) BufferSize = static_cast<int>(DefaultBufferSize);
  // Reports come a positive interval apart.
  if (Period <= std::chrono::nanoseconds::zero()) return common::Fail(ErrInvalidPeriod);
  // Slots are addressed by masking with BufferSize - 1.
  if (BufferSize < 0 || BufferSize > MaxBufferSize || (BufferSize & (BufferSize - 1)) != 0) {
    return common::Fail(ErrInvalidBufferSize);
  }
  slots_ = static_cast<size_t>(BufferSize);
  if (UnrealiableTransport) buffer_.assign(slots_, Slot{});
  next_report_ = now + ReportPeriod(Period);
  return common::Ok();
}

Receiver::Processed Receiver::ProcessPacket2(rtp::Packet pkt, SteadyTime arrival, bool pts_equals_dts) {
  if (!first_rtp_packet_received_) {
    first_rtp_packet_received_ = true;
    received_ = 1;
    received_and_lost_since_report_ = 1;
    last_sequence_number_ = pkt.SequenceNumber;
    remote_ssrc_ = pkt.SSRC;
    if (pts_equals_dts) {
      time_initialized_ = true;
      last_rtp_ = pkt.Timestamp;
      last_system_ = arrival;
    }
    Processed out;
    out.Packets.push_back(std::move(pkt));
    return out;
  }

  std::vector<Delivered> delivered;
  const uint64_t lost = (UnrealiableTransport && !buffer_.empty())
                            ? Reorder(std::move(pkt), arrival, pts_equals_dts, delivered)
                            : PassThrough(std::move(pkt), arrival, pts_equals_dts, delivered);

  lost_ += lost;
  lost_since_report_ += lost;
  received_ += delivered.size();
  received_and_lost_since_report_ += delivered.size() + lost;

  Processed out;
  out.Lost = lost;
  out.Packets.reserve(delivered.size());
  for (auto& d : delivered) {
    if (d.advance) {
      // A number far below the last one means that the sequence wrapped.
      if (static_cast<int>(d.packet.SequenceNumber) - static_cast<int>(last_sequence_number_) < -4095) {
        ++sequence_number_cycles_;
      }
      last_sequence_number_ = d.packet.SequenceNumber;
    }
    if (d.pts_equals_dts) {
      if (time_initialized_ && ClockRate != 0) {
        // RFC 3550 section 6.4.1 and A.8: D = (Rj - Ri) - (Sj - Si) in
        // clock units, J += (|D| - J) / 16. The timestamp difference is
        // signed, so a timestamp wrap is no jump.
        const double dt = std::chrono::duration<double>(d.arrival - last_system_).count();
        const auto dr = static_cast<double>(static_cast<int32_t>(d.packet.Timestamp - last_rtp_));
        const double D = static_cast<double>(ClockRate) * dt - dr;
        jitter_ += (std::fabs(D) - jitter_) * 0.0625;
      }
      time_initialized_ = true;
      last_rtp_ = d.packet.Timestamp;
      last_system_ = d.arrival;
    }
    out.Packets.push_back(std::move(d.packet));
  }
  return out;
}

common::Result<Receiver::Processed> Receiver::ProcessPacket(rtp::Packet pkt, SteadyTime arrival, bool pts_equals_dts) {
  return ProcessPacket2(std::move(pkt), arrival, pts_equals_dts);
}

uint64_t Receiver::PassThrough(rtp::Packet pkt, SteadyTime arrival, bool pts_equals_dts,
                               std::vector<Delivered>& out) {
  const auto rel = static_cast<int16_t>(pkt.SequenceNumber - last_sequence_number_ - 1);
  if (rel >= 0) {
    negative_count_ = 0;
    out.push_back({std::move(pkt), arrival, pts_equals_dts, true});
    return static_cast<uint64_t>(rel);
  }
  // Late or repeated: passed on without counting a loss and without moving
  // the last number back, unless so many came in a row that the sender
  // evidently restarted its numbering.
  bool advance = false;
  if (++negative_count_ > slots_) {
    negative_count_ = 0;
    advance = true;
  }
  out.push_back({std::move(pkt), arrival, pts_equals_dts, advance});
  return 0;
}

uint64_t Receiver::Reorder(rtp::Packet pkt, SteadyTime arrival, bool pts_equals_dts, std::vector<Delivered>& out) {
  const size_t n = slots_;
  const size_t mask = n - 1;
  // 0 is the next expected packet.
  const auto rel = static_cast<int16_t>(pkt.SequenceNumber - last_sequence_number_ - 1);

  if (rel < 0) {
    // A duplicate, or older than what was delivered: dropped, unless so many
    // came in a row that the sender evidently restarted its numbering.
    if (++negative_count_ <= n) return 0;
    negative_count_ = 0;
    for (auto& s : buffer_) s = Slot{};
    out.push_back({std::move(pkt), arrival, pts_equals_dts, true});
    return 0;
  }
  negative_count_ = 0;

  if (static_cast<size_t>(rel) >= n) {
    // Too far ahead to buffer: give up on the missing packets.
    uint64_t buffered = 0;
    for (size_t i = 0; i < n; ++i) {
      auto& s = buffer_[(abs_pos_ + i) & mask];
      if (s.packet) {
        out.push_back({std::move(*s.packet), s.arrival, s.pts_equals_dts, true});
        s = Slot{};
        ++buffered;
      }
    }
    out.push_back({std::move(pkt), arrival, pts_equals_dts, true});
    return static_cast<uint64_t>(rel) - buffered;
  }

  if (rel == 0) {
    out.push_back({std::move(pkt), arrival, pts_equals_dts, true});
    size_t count = 1;
    for (size_t i = 1; i < n; ++i) {
      auto& s = buffer_[(abs_pos_ + i) & mask];
      if (!s.packet) break;
      out.push_back({std::move(*s.packet), s.arrival, s.pts_equals_dts, true});
      s = Slot{};
      ++count;
    }
    abs_pos_ = static_cast<uint16_t>((abs_pos_ + count) & mask);
    return 0;
  }

  auto& s = buffer_[(abs_pos_ + static_cast<size_t>(rel)) & mask];
  if (!s.packet) s = Slot{std::move(pkt), arrival, pts_equals_dts};  // else a duplicate, dropped
  return 0;
}

void Receiver::ProcessSenderReport(const rtcp::SenderReport& sr, SteadyTime arrival) {  first_sender_report_received_ = true;
  last_sender_report_time_ntp_ = sr.NTPTime;
  last_sender_report_time_rtp_ = sr.RTPTime;
  last_sender_report_time_system_ = arrival;
}

std::optional<ntp::Time> Receiver::PacketNTP(uint32_t timestamp) const {
  if (!first_sender_report_received_ || ClockRate <= 0) return std::nullopt;
  const auto d = static_cast<int64_t>(static_cast<int32_t>(timestamp - last_sender_report_time_rtp_));
  return ntp::Decode(last_sender_report_time_ntp_) +
         std::chrono::duration_cast<ntp::Time::duration>(std::chrono::nanoseconds(d * 1'000'000'000 / ClockRate));
}

std::optional<Stats> Receiver::Stats() const {  if (!first_rtp_packet_received_) return std::nullopt;
  rtpreceiver::Stats s;
  s.Received = received_;
  s.Lost = lost_;
  s.Jitter = jitter_;
  s.LastSequenceNumber = last_sequence_number_;
  s.LastRTP = last_rtp_;
  s.LastNTP = PacketNTP(last_rtp_);
  s.TotalReceived = received_;
  s.TotalLost = lost_;
  s.RemoteSSRC = remote_ssrc_;
  return s;
}

std::optional<SteadyTime> Receiver::NextReport() const { return next_report_; }

std::optional<rtcp::ReceiverReport> Receiver::Report(SteadyTime now) {
  if (next_report_) next_report_ = common::NextTick(*next_report_, ReportPeriod(Period), now);
  if (!first_rtp_packet_received_ || ClockRate == 0) return std::nullopt;

  // RFC 3550 section 6.4.1: the fraction of packets lost in the interval, in
  // units of 1/256.
  uint8_t fraction = 0;
  if (received_and_lost_since_report_ != 0) {
    const uint64_t f = std::min<uint64_t>(lost_since_report_, 0xFFFFFF) * 256 / received_and_lost_since_report_;
    fraction = static_cast<uint8_t>(std::min<uint64_t>(f, 255));
  }

  rtcp::ReceptionReport block;
  block.SSRC = remote_ssrc_;
  block.LastSequenceNumber = (static_cast<uint32_t>(sequence_number_cycles_) << 16) | last_sequence_number_;
  block.FractionLost = fraction;
  block.TotalLost = static_cast<uint32_t>(std::min<uint64_t>(lost_, 0xFFFFFF));
  block.Jitter = ToUint32(jitter_);
  if (first_sender_report_received_) {
    // The middle 32 bits of the report's NTP time, and the time since it
    // came in units of 1/65536 s.
    block.LastSenderReport = static_cast<uint32_t>(last_sender_report_time_ntp_ >> 16);
    block.Delay = ToUint32(std::chrono::duration<double>(now - last_sender_report_time_system_).count() * 65536);
  }

  lost_since_report_ = 0;
  received_and_lost_since_report_ = 0;

  rtcp::ReceiverReport rr;
  rr.SSRC = LocalSSRC;
  rr.Reports.push_back(block);
  return rr;
}

}  // namespace rivelka::rtpreceiver
