// Sending of one RTP format (payload type): statistics and RTCP sender
// reports (RFC 3550 section 6.4.1).
//
// The owner (an RTSP session, client or multicast writer, an outbound
// WebRTC track) fills the settings, calls `Initialize`, then tells the
// sender of every RTP packet it sent with `ProcessPacket`, together with the
// packet's absolute (NTP) time, and passes on the reception report blocks
// that the peer sent about this source:
//
//   rtpsender::Sender s;
//   s.ClockRate = 90000;
//   s.Period = 10s;
//   s.Runtime = &runtime;
//   s.WritePacketRTCP = [&](const rtcp::Packet& p) { SendRTCP(p); };
//   if (auto st = s.Initialize(); !st) ...
//   s.ProcessPacket(pkt, ntp, format->PTSEqualsDTS(pkt.Payload));
//   s.Close();
//
// A task on `Runtime` sends the first sender report as soon as a packet
// whose PTS equals its DTS was sent, then one every `Period`. A report ties
// that packet's RTP timestamp and absolute time, carried forward by the time
// elapsed since it was sent (measured on the steady clock `TimeNow`), with
// the packet and octet counts. Every operation may be called from any
// thread; reports are handed out without any lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace common {
class Runtime;
class Actor;
class Signal;
}  // namespace common

namespace rivelka::rtpsender {

inline constexpr common::ErrorKind ErrInvalidPeriod{"invalid Period"};
inline constexpr common::ErrorKind ErrNoRuntime{"no runtime for the report task"};

using SteadyTime = std::chrono::steady_clock::time_point;

struct Stats {
  uint64_t Sent = 0;
  uint16_t LastSequenceNumber = 0;
  uint32_t LastRTP = 0;
  ntp::Time LastNTP{};
  uint64_t ReportedLost = 0;
  uint64_t TotalSent = 0;  // the same as Sent
};

class Sender {
 public:
  // RTP clock rate; 0 means that no sender report is sent.
  int ClockRate = 0;
  // Interval between sender reports; must be positive.
  std::chrono::nanoseconds Period{0};
  // The clock of elapsed time; absent means std::chrono::steady_clock.
  std::function<SteadyTime()> TimeNow;
  // Sends a sender report.
  std::function<void(const rtcp::Packet&)> WritePacketRTCP;
  // Where the report task runs; required by Initialize.
  common::Runtime* Runtime = nullptr;

  Sender();
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Completes the settings and starts the report task. Fails with
  // ErrInvalidPeriod for a Period of zero or less and ErrNoRuntime; nothing
  // is started then. Called once.
  [[nodiscard]] common::Status Initialize();

  // Stops the report task and waits until it has ended: no report is handed
  // out after it returns. For threads outside the runtime's pool; tasks use
  // AsyncClose. Idempotent; a no-op when Initialize did not succeed.
  void Close();
  common::Task<void> AsyncClose();

  // Counts a packet that was just sent. When its PTS equals its DTS, its
  // timestamp and absolute time become the reference of the next reports.
  void ProcessPacket(const rtp::Packet& pkt, ntp::Time ntp, bool pts_equals_dts);

  // Keeps the cumulative loss of a reception report block about this source.
  void ProcessReceptionReport(const rtcp::ReceptionReport& report);

  // A snapshot of the statistics; nothing before the first packet whose PTS
  // equals its DTS.
  [[nodiscard]] std::optional<rtpsender::Stats> Stats() const;

 private:
  friend struct SenderTestAccess;

  SteadyTime Now() const;
  // The sender report of the moment; nothing before the first packet whose
  // PTS equals its DTS.
  std::optional<rtcp::SenderReport> BuildReport() const;
  common::Task<void> RunReports();

  mutable std::shared_mutex mutex_;
  // Guarded by mutex_.
  bool first_rtp_packet_sent_ = false;
  uint32_t last_rtp_ = 0;
  ntp::Time last_ntp_{};
  SteadyTime last_system_{};
  uint32_t local_ssrc_ = 0;
  uint16_t last_sequence_number_ = 0;
  uint64_t sent_ = 0;
  uint64_t reported_lost_ = 0;
  uint32_t octet_count_ = 0;

  std::unique_ptr<common::Signal> first_packet_;
  std::unique_ptr<common::Actor> actor_;
};

}  // namespace rivelka::rtpsender
