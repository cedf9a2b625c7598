// Reception of one RTP format (payload type): reordering, statistics,
// receiver reports and the NTP time of packets.
//
// The owner (an RTSP session or client, an inbound WebRTC track) fills the
// settings, calls `Initialize`, then hands every RTP packet of the format to
// `ProcessPacket2` with its arrival time, and every RTCP sender report of the
// peer to `ProcessSenderReport`. `ProcessPacket2` returns the packets that
// are now in sequence order, to be passed on to the depacketiser in that
// order, and the number of packets found lost:
//
//   rtpreceiver::Receiver rr;
//   rr.ClockRate = 90000;
//   rr.LocalSSRC = ssrc;
//   rr.UnrealiableTransport = true;  // UDP
//   rr.Period = 10s;
//   rr.Runtime = &runtime;
//   rr.WritePacketRTCP = [&](const rtcp::Packet& p) { SendRTCP(p); };
//   if (auto st = rr.Initialize(); !st) ...
//   auto out = rr.ProcessPacket2(std::move(pkt), now, format->PTSEqualsDTS(pkt.Payload));
//   for (auto& p : out.Packets) Depacketise(p);
//   rr.Close();
//
// On an unreliable transport packets pass through a reorder buffer of
// `BufferSize` slots: a missing packet is waited for until a packet
// `BufferSize` or more positions ahead arrives, and then counted as lost.
// On a reliable transport (and in a receiver that was never initialised,
// which has no buffer) every packet passes at once; a forward jump counts
// the skipped numbers as lost, and a late or repeated packet passes without
// counting and without moving the last sequence number back.
//
// Every `Period` a task on `Runtime` builds an RFC 3550 receiver report and
// hands it to `WritePacketRTCP`, without any lock held. Times: arrival times
// and `TimeNow` are steady-clock instants (elapsed time: jitter, delay since
// the last sender report); absolute times come only from the peer's sender
// reports. Every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtp/packet.hpp"

namespace common {
class Runtime;
class Actor;
}  // namespace common

namespace rivelka::rtpreceiver {

inline constexpr common::ErrorKind ErrInvalidPeriod{"invalid Period"};
inline constexpr common::ErrorKind ErrInvalidBufferSize{"invalid BufferSize"};
inline constexpr common::ErrorKind ErrNoRuntime{"no runtime for the report task"};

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
  // The clock; absent means std::chrono::steady_clock.
  std::function<SteadyTime()> TimeNow;
  // Sends a receiver report.
  std::function<void(const rtcp::Packet&)> WritePacketRTCP;
  // Where the report task runs; required by Initialize.
  common::Runtime* Runtime = nullptr;

  struct Processed {
    std::vector<rtp::Packet> Packets;  // now in order, to be passed on in this order
    uint64_t Lost = 0;                 // packets newly counted as lost
  };

  Receiver();
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Checks and completes the settings and starts the report task. Fails with
  // ErrInvalidPeriod for a Period of zero or less, ErrInvalidBufferSize and
  // ErrNoRuntime; nothing is started then. Called once.
  [[nodiscard]] common::Status Initialize();

  // Stops the report task and waits until it has ended: no report is handed
  // out after it returns. For threads outside the runtime's pool; tasks use
  // AsyncClose. Idempotent; a no-op when Initialize did not succeed.
  void Close();
  common::Task<void> AsyncClose();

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

 private:
  friend struct ReceiverTestAccess;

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

  SteadyTime Now() const;
  // The receiver report of the moment, which starts a new report interval;
  // nothing before the first packet or when ClockRate is 0.
  std::optional<rtcp::ReceiverReport> BuildReport();
  common::Task<void> RunReports();
  uint64_t Reorder(rtp::Packet pkt, SteadyTime arrival, bool pts_equals_dts, std::vector<Delivered>& out);
  uint64_t PassThrough(rtp::Packet pkt, SteadyTime arrival, bool pts_equals_dts, std::vector<Delivered>& out);
  std::optional<ntp::Time> PacketNTPLocked(uint32_t timestamp) const;

  mutable std::shared_mutex mutex_;
  // Guarded by mutex_.
  size_t slots_ = 64;  // BufferSize as completed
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

  std::unique_ptr<common::Actor> actor_;
};

}  // namespace rivelka::rtpreceiver
