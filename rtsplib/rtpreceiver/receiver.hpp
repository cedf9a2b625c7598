// Reception of one RTP format (payload type): reordering, statistics,
// receiver reports and the NTP time of packets.
//
// `Receiver` is an engine: it is fed packets, sender reports and the time,
// and touches neither sockets nor clocks nor threads. The owner (an RTSP
// session or client, an inbound WebRTC track) fills the settings, calls
// `Initialize` with the current time, then hands every RTP packet of the
// format to `ProcessPacket2` with its arrival time, and every RTCP sender
// report of the peer to `ProcessSenderReport`. `ProcessPacket2` returns the
// packets that are now in sequence order, to be passed on to the
// depacketiser in that order, and the number of packets found lost:
//
//   rtpreceiver::Receiver rr;
//   rr.ClockRate = 90000;
//   rr.LocalSSRC = ssrc;
//   rr.UnrealiableTransport = true;  // UDP
//   rr.Period = 10s;
//   if (auto st = rr.Initialize(clock.Now()); !st) ...
//   auto out = rr.ProcessPacket2(std::move(pkt), clock.Now(), format->PTSEqualsDTS(pkt.Payload));
//   for (auto& p : out.Packets) Depacketise(p);
//   ... at rr.NextReport(): if (auto r = rr.Report(clock.Now())) SendRTCP(*r);
//
// An owner on a strand lets `Driver` (receiver_driver.hpp) keep the report
// timer. The engine has no lock: every call comes from the owner's strand
// (or one thread).
//
// On an unreliable transport packets pass through a reorder buffer of
// `BufferSize` slots: a missing packet is waited for until a packet
// `BufferSize` or more positions ahead arrives, and then counted as lost.
// On a reliable transport (and in a receiver that was never initialised,
// which has no buffer) every packet passes at once; a forward jump counts
// the skipped numbers as lost, and a late or repeated packet passes without
// counting and without moving the last sequence number back.
//
// Reports are due every `Period` from `Initialize` on, at fixed instants; a
// report asked for late moves the next one to the first instant after it
// (missed ones are skipped, not made up). Times are steady-clock instants
// (elapsed time: jitter, delay since the last sender report); absolute times
// come only from the peer's sender reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace rivelka::rtpreceiver {

inline constexpr common::ErrorKind ErrInvalidPeriod{"invalid Period"};
inline constexpr common::ErrorKind ErrInvalidBufferSize{"invalid BufferSize"};

// The largest reorder buffer: a packet is placed by a signed 16-bit distance.
inline constexpr int MaxBufferSize = 32768;

using SteadyTime = std::chrono::steady_clock::time_point;

struct Stats {
  uint64_t Received = 0;
  uint64_t Lost = 0;
  double Jitter = 0;  // in RTP clock units
  uint16_t LastSequenceNumber = 0;
  uint32_t LastRTP = 0;
  std::optional<ntp::Time> LastNTP;  // absolute time of LastRTP, once a sender report came
  uint64_t TotalReceived = 0;        // the same as Received
  uint64_t TotalLost = 0;            // the same as Lost
  uint32_t RemoteSSRC = 0;
};

class Receiver {
 public:
  // RTP clock rate; 0 means unknown: no reports, no jitter, no NTP times.
  int ClockRate = 0;
  // SSRC written as the sender of receiver reports.
  uint32_t LocalSSRC = 0;
  // Packets may be lost, duplicated or reordered (UDP): turns the reorder
  // buffer on.
  bool UnrealiableTransport = false;
  // Reorder slots; 0 means 64; otherwise a power of two up to MaxBufferSize.
  int BufferSize = 0;
  // Interval between receiver reports; must be positive.
  std::chrono::nanoseconds Period{0};

  struct Processed {
    std::vector<rtp::Packet> Packets;  // now in order, to be passed on in this order
    uint64_t Lost = 0;                 // packets newly counted as lost
  };

  // Checks and completes the settings; the first report is due one Period
  // after `now`. Fails with ErrInvalidPeriod for a Period of zero or less
  // and ErrInvalidBufferSize; nothing is set up then (BufferSize 0 still
  // becomes 64). Called once.
  [[nodiscard]] common::Status Initialize(SteadyTime now);

  // Takes one packet with its arrival time and whether its PTS equals its
  // DTS; returns the packets that are now in order and the newly lost count.
  [[nodiscard]] Processed ProcessPacket2(rtp::Packet pkt, SteadyTime arrival, bool pts_equals_dts);
  // The same; never fails.
  [[nodiscard]] common::Result<Processed> ProcessPacket(rtp::Packet pkt, SteadyTime arrival, bool pts_equals_dts);

  // Keeps the NTP and RTP times of a sender report of the peer (the owner
  // passes only the reports of this receiver's source) and its arrival time.
  void ProcessSenderReport(const rtcp::SenderReport& sr, SteadyTime arrival);

  // The absolute time of an RTP timestamp, from the last sender report;
  // nothing before the first report or when ClockRate is 0.
  [[nodiscard]] std::optional<ntp::Time> PacketNTP(uint32_t timestamp) const;

  // A snapshot of the statistics; nothing before the first packet.
  [[nodiscard]] std::optional<rtpreceiver::Stats> Stats() const;

  // The instant the next report is due; nothing before a successful
  // Initialize.
  [[nodiscard]] std::optional<SteadyTime> NextReport() const;

  // The receiver report of the instant `now` (an RFC 3550 report with one
  // block about the peer), which starts a new report interval, and moves the
  // next report to the first due instant after `now`. Nothing before the
  // first packet or when ClockRate is 0 (the schedule still moves).
  [[nodiscard]] std::optional<rtcp::ReceiverReport> Report(SteadyTime now);

 private:
  struct Slot {
    std::optional<rtp::Packet> packet;
    SteadyTime arrival{};
    bool pts_equals_dts = false;
  };
  struct Delivered {
    rtp::Packet packet;
    SteadyTime arrival;
    bool pts_equals_dts;
    bool advance;  // moves the last sequence number
  };

  uint64_t Reorder(rtp::Packet pkt, SteadyTime arrival, bool pts_equals_dts, std::vector<Delivered>& out);
  uint64_t PassThrough(rtp::Packet pkt, SteadyTime arrival, bool pts_equals_dts, std::vector<Delivered>& out);

  size_t slots_ = 64;  // BufferSize as completed
  std::optional<SteadyTime> next_report_;
  bool first_rtp_packet_received_ = false;
  bool time_initialized_ = false;
  std::vector<Slot> buffer_;
  uint16_t abs_pos_ = 0;
  size_t negative_count_ = 0;
  uint16_t sequence_number_cycles_ = 0;
  uint16_t last_sequence_number_ = 0;
  uint32_t remote_ssrc_ = 0;
  uint32_t last_rtp_ = 0;
  SteadyTime last_system_{};
  uint64_t lost_ = 0;
  uint64_t lost_since_report_ = 0;
  uint64_t received_ = 0;
  uint64_t received_and_lost_since_report_ = 0;
  double jitter_ = 0;
  bool first_sender_report_received_ = false;
  uint64_t last_sender_report_time_ntp_ = 0;
  uint32_t last_sender_report_time_rtp_ = 0;
  SteadyTime last_sender_report_time_system_{};
};

}  // namespace rivelka::rtpreceiver
