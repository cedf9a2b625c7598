// What a set-up media does with the RTP and RTCP packets its peer sends,
// for the client's medias and the server's sessions alike: one receive step.
//
// A media (`ReceiveMedia`) has one `ReceiveFormat` per payload type. A
// format that receives RTP holds an RTP receiver (reordering, loss,
// receiver reports, absolute times); a format that sends holds an RTP
// sender, to which the peer's reception reports go. The step is fed each
// packet's bytes and the time it arrived, and does, in this order:
//
//   RTP:  header (read once) -> format of its payload type -> SRTP (in
//         place) -> the peer's SSRC (fixed by the first packet that passed;
//         with SRTP a later packet of another SSRC is refused) -> the
//         packet, its payload a view into the received buffer -> the
//         receiver -> the packets now in order, to OnPacketRTP; lost ones
//         are told to the owner.
//   RTCP: SRTCP (in place) -> the compound packet -> sender reports to the
//         receiving format of their SSRC, or reception report blocks to the
//         sending format they name -> each packet to OnPacketRTCP.
//
// A packet that fails any step is counted and told to the owner
// (OnDecodeError), then dropped. The transport readers add what differs
// by transport: UDP datagrams that filled the read buffer are too big, an
// interleaved RTCP packet may not exceed the largest UDP payload.
//
//   class MyMedia : public detail::ReceiveMedia { ... OnDecodeError, OnPacketsLost ... };
//   media.AddFormat(&format);                     // before the first packet
//   bool kept = media.ReadRTPUDP(buf, n, clock.Now());
//
// Threads: the readers of one media may run at the same time (RTP and
// RTCP arrive on two sockets); they use only the formats' locks and atomic
// counters. The owner's callbacks and the application's OnPacketRTP and
// OnPacketRTCP run on the reading thread. Formats are added before
// packets come and live as long as the media.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "rtsplib/format/format.hpp"
#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtp/packet.hpp"
#include "rtsplib/rtpreceiver/receiver.hpp"
#include "rtsplib/rtpsender/sender.hpp"
#include "rtsplib/stats.hpp"

namespace rivelka {

class WrappedSRTPContext;

// The application's handlers of received packets.
using OnPacketRTPFunc = std::function<void(const rtp::Packet&)>;
using OnPacketRTCPFunc = std::function<void(const rtcp::Packet&)>;

namespace detail {

// The largest RTP or RTCP packet read from UDP; a datagram of one byte more
// filled the read buffer and is too big.
inline constexpr size_t UDPMaxPayloadSize = 1472;
inline constexpr size_t UDPReadBufferSize = UDPMaxPayloadSize + 1;

// An RTP packet from the header parsed once (`header`, `header_size` bytes)
// and the first `n` bytes of `buf`, whose payload becomes a view into that
// buffer (taken over, not copied). Fails with "buffer is too small" when the
// padding leaves less than the header; the buffer is then left as it was.
[[nodiscard]] common::Result<rtp::Packet> FastRTPUnmarshal(common::Bytes&& buf, size_t n, const rtp::Header& header,
                                                           size_t header_size);

// One format of a set-up media.
class ReceiveFormat {
 public:
  ReceiveFormat(std::shared_ptr<format::Format> f, uint32_t local_ssrc)
      : format_(std::move(f)), local_ssrc_(local_ssrc) {}
  virtual ~ReceiveFormat();
  ReceiveFormat(const ReceiveFormat&) = delete;
  ReceiveFormat& operator=(const ReceiveFormat&) = delete;

  // The application's handler of the packets received in order; set before
  // packets come.
  OnPacketRTPFunc OnPacketRTP;

  [[nodiscard]] const std::shared_ptr<format::Format>& Format() const noexcept { return format_; }
  [[nodiscard]] uint32_t LocalSSRC() const noexcept { return local_ssrc_; }
  // The peer's SSRC, once a packet passed.
  [[nodiscard]] std::optional<uint32_t> RemoteSSRC() const;
  [[nodiscard]] SessionStatsFormat Stats() const;
  // The absolute time of a received timestamp, once the peer's sender
  // report gave the mapping; nothing for a format that sends.
  [[nodiscard]] std::optional<ntp::Time> PacketNTP(uint32_t timestamp) const;
  // A sender report of the peer (receiving formats) and a reception report
  // block about this format's packets (sending formats); ignored by the
  // other kind.
  void ProcessSenderReport(const rtcp::SenderReport& sr, common::SteadyTime now);
  void ProcessReceptionReport(const rtcp::ReceptionReport& rr);

 protected:
  // Installs the receiver or the sender (once, before packets come).
  void SetReceiver(std::unique_ptr<rtpreceiver::Receiver> r);
  void SetSender(std::unique_ptr<rtpsender::Sender> s);
  // Drops them (the format has closed).
  void DropEngines();

  // Guards receiver_ and sender_ (and what an owner keeps beside them).
  mutable std::mutex mutex_;
  std::unique_ptr<rtpreceiver::Receiver> receiver_;
  std::unique_ptr<rtpsender::Sender> sender_;

 private:
  friend class ReceiveMedia;

  // The step's part: the peer's SSRC, then the receiver. Answers whether
  // the buffer was taken.
  bool ReadRTP(class ReceiveMedia& m, common::Bytes& buf, size_t n, const rtp::Header& header, size_t header_size,
               bool protected_packet, common::SteadyTime now);

  std::shared_ptr<format::Format> format_;
  uint32_t local_ssrc_;
  mutable std::mutex remote_ssrc_mutex_;
  std::optional<uint32_t> remote_ssrc_;
};

// One set-up media: its formats, the SRTP context of what it receives, its
// counters, and the receive step.
class ReceiveMedia {
 public:
  // Which reports of the peer's RTCP are used: sender reports (the peer
  // sends this media's RTP) or reception report blocks (it receives it).
  enum class PeerReports { Sender, Reception };

  virtual ~ReceiveMedia();
  ReceiveMedia(const ReceiveMedia&) = delete;
  ReceiveMedia& operator=(const ReceiveMedia&) = delete;

  // Unprotects what the peer sends (none: plain packets); set before
  // packets come.
  std::shared_ptr<WrappedSRTPContext> SRTPIn;
  // The application's handler of every RTCP packet received; set before
  // packets come.
  OnPacketRTCPFunc OnPacketRTCP;

  // The transport readers: each takes one packet (the first `n` bytes of
  // `buf`) that arrived at `now` and answers whether it took the buffer
  // (moved it out). A UDP datagram of UDPReadBufferSize bytes is too big
  // (ErrClientRTPPacketTooBigUDP, ErrClientRTCPPacketTooBigUDP); an
  // interleaved RTCP packet of more than UDPMaxPayloadSize bytes too
  // (ErrClientRTCPPacketTooBig). Every packet's bytes are counted.
  bool ReadRTPUDP(common::Bytes& buf, size_t n, common::SteadyTime now);
  bool ReadRTCPUDP(common::Bytes& buf, size_t n, common::SteadyTime now);
  bool ReadRTPTCP(common::Bytes& buf, size_t n, common::SteadyTime now);
  bool ReadRTCPTCP(common::Bytes& buf, size_t n, common::SteadyTime now);

  // A packet that does not decode: counted, then told to the owner.
  void OnRTPDecodeError(const common::Error& e);
  void OnRTCPDecodeError(const common::Error& e);

  // What the owner's writers count.
  void CountRTPQueued(size_t bytes) { bytes_sent_.fetch_add(bytes, std::memory_order_relaxed); }
  void CountRTCPSent(size_t bytes) {
    bytes_sent_.fetch_add(bytes, std::memory_order_relaxed);
    rtcp_packets_sent_.fetch_add(1, std::memory_order_relaxed);
  }

  [[nodiscard]] ReceiveFormat* FindFormatByLocalSSRC(uint32_t ssrc) const;
  [[nodiscard]] ReceiveFormat* FindFormatByRemoteSSRC(uint32_t ssrc) const;
  [[nodiscard]] SessionStatsMedia Stats() const;

 protected:
  ReceiveMedia() = default;
  // Which reports count; before packets come (sender reports by default).
  void SetPeerReports(PeerReports r) noexcept { reports_ = r; }

  // Adds a format (owned by the derived media, which outlives it here);
  // before packets come. A later format of the same payload type replaces
  // an earlier one.
  void AddFormat(uint8_t payload_type, ReceiveFormat* f);
  [[nodiscard]] ReceiveFormat* FormatOf(uint8_t payload_type) const;

  // What the owner hears of, on the reading thread.
  virtual void OnDecodeError(const common::Error& e) = 0;
  virtual void OnPacketsLost(uint64_t lost) = 0;

 private:
  friend class ReceiveFormat;

  bool ReadRTP(common::Bytes& buf, size_t n, common::SteadyTime now);
  void ReadRTCP(common::Bytes& buf, size_t n, common::SteadyTime now);

  PeerReports reports_ = PeerReports::Sender;
  std::vector<std::pair<uint8_t, ReceiveFormat*>> formats_;

  std::atomic<uint64_t> bytes_received_{0};
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<uint64_t> rtp_packets_in_error_{0};
  std::atomic<uint64_t> rtcp_packets_received_{0};
  std::atomic<uint64_t> rtcp_packets_sent_{0};
  std::atomic<uint64_t> rtcp_packets_in_error_{0};
};

}  // namespace detail
}  // namespace rivelka
