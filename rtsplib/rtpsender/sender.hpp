// Sending of one RTP format (payload type): statistics and RTCP sender
// reports (RFC 3550 section 6.4.1).
//
// `Sender` is an engine: it is fed the packets sent and the time, and
// touches neither sockets nor clocks nor threads. The owner (an RTSP
// session, client or multicast writer, an outbound WebRTC track) fills the
// settings, calls `Initialize`, then tells the sender of every RTP packet it
// sent with `ProcessPacket`, together with the packet's absolute (NTP) time
// and the current time, and passes on the reception report blocks that the
// peer sent about this source:
//
//   rtpsender::Sender s;
//   s.ClockRate = 90000;
//   s.Period = 10s;
//   if (auto st = s.Initialize(); !st) ...
//   s.ProcessPacket(pkt, ntp, format->PTSEqualsDTS(pkt.Payload), clock.Now());
//   ... at s.NextReport(): if (auto r = s.Report(clock.Now())) SendRTCP(*r);
//
// An owner on a strand lets `Driver` (sender_driver.hpp) keep the report
// timer. The engine has no lock: every call comes from the owner's strand
// (or one thread).
//
// The first sender report is due as soon as a packet whose PTS equals its
// DTS was sent, then one every `Period` at fixed instants from the first
// (missed ones are skipped). A report ties that packet's RTP timestamp and
// absolute time, carried forward by the time elapsed since it was sent, with
// the packet and octet counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace rivelka::rtpsender {

inline constexpr common::ErrorKind ErrInvalidPeriod{"invalid Period"};

using SteadyTime = std::chrono::steady_clock::time_point;

// What the reports keep of packets sent one after the other, summed up as
// they are added, so that a run of them shared by many senders (one writer
// fanning out to many readers) is counted by each in one step.
struct SentRun {
  // What the reports keep of a packet whose PTS equals its DTS.
  struct Anchor {
    uint32_t Timestamp = 0;
    uint32_t SSRC = 0;
    ntp::Time NTP{};
    SteadyTime Now{};
  };

  uint64_t Packets = 0;
  uint32_t OctetCount = 0;  // the payload sizes, modulo 2^32 as the reports count them
  uint16_t LastSequenceNumber = 0;
  bool Anchored = false;  // a packet of the run has its PTS equal to its DTS
  Anchor First;           // the first such packet (while Anchored)
  Anchor Last;            // the last one (while Anchored)

  void Add(uint16_t sequence_number, uint32_t timestamp, uint32_t ssrc, size_t payload_size, ntp::Time ntp,
           bool pts_equals_dts, SteadyTime now) {
    ++Packets;
    OctetCount += static_cast<uint32_t>(payload_size);
    LastSequenceNumber = sequence_number;
    if (!pts_equals_dts) return;
    Last = Anchor{timestamp, ssrc, ntp, now};
    if (!Anchored) First = Last;
    Anchored = true;
  }
  void Clear() { *this = SentRun{}; }
};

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

  // Checks the settings. Fails with ErrInvalidPeriod for a Period of zero
  // or less; no report is ever due then. Called once.
  [[nodiscard]] common::Status Initialize();

  // Counts a packet that was just sent, at `now`. When its PTS equals its
  // DTS, its timestamp and absolute time become the reference of the next
  // reports (and the first such packet makes the first report due at once).
  void ProcessPacket(const rtp::Packet& pkt, ntp::Time ntp, bool pts_equals_dts, SteadyTime now);
  // The same from what the reports keep of a packet: its sequence number,
  // timestamp, SSRC and payload size.
  void ProcessSent(uint16_t sequence_number, uint32_t timestamp, uint32_t ssrc, size_t payload_size, ntp::Time ntp,
                   bool pts_equals_dts, SteadyTime now);
  // Counts a run of packets as ProcessSent of each of them in turn would.
  void ProcessRun(const SentRun& run);

  // Keeps the cumulative loss of a reception report block about this source.
  void ProcessReceptionReport(const rtcp::ReceptionReport& report);

  // A snapshot of the statistics; nothing before the first packet whose PTS
  // equals its DTS.
  [[nodiscard]] std::optional<rtpsender::Stats> Stats() const;

  // The instant the next report is due; nothing before a successful
  // Initialize and the first packet whose PTS equals its DTS, and never
  // when ClockRate is 0.
  [[nodiscard]] std::optional<SteadyTime> NextReport() const;

  // The sender report of the instant `now`, and the next report moved to the
  // first due instant after `now`. Nothing before the first packet whose PTS
  // equals its DTS.
  [[nodiscard]] std::optional<rtcp::SenderReport> Report(SteadyTime now);

 private:
  bool initialized_ = false;
  std::optional<SteadyTime> next_report_;  // set by the first anchoring packet
  bool reported_ = false;                  // a scheduled report was made
  bool first_rtp_packet_sent_ = false;
  uint32_t last_rtp_ = 0;
  ntp::Time last_ntp_{};
  SteadyTime last_system_{};
  uint32_t local_ssrc_ = 0;
  uint16_t last_sequence_number_ = 0;
  uint64_t sent_ = 0;
  uint64_t reported_lost_ = 0;
  uint32_t octet_count_ = 0;
};

}  // namespace rivelka::rtpsender
