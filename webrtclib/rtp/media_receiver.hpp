// The receiving half of a peer connection's media: SRTP and SRTCP
// datagrams in, remote tracks of parsed RTP packets out, and the feedback
// that the sender needs (generic NACKs, transport-wide feedback).
//
// An engine on the connection's strand, fed datagrams and the time:
//
//   MediaReceiver rx(sections, ext_ids, local_ssrc);
//   rx.OnTrack = [&](std::shared_ptr<RemoteTrack> t) { ... };   // a new stream
//   rx.SetSRTP(std::move(inbound_context));                     // keys from DTLS
//   rx.ReceiveRTP(datagram, now);        // unprotected in place, parsed, routed
//   rx.ReceiveRTCP(datagram, now);       // routed to tracks and callbacks
//   ... at rx.NextFeedback(): sender.WriteRTCP(rx.Feedback(now));
//
// A packet goes to a remote track by its SSRC: one signalled in the
// description (a=ssrc), else learnt from its first packet, whose MID header
// extension (RFC 9143) names the media section and whose RID extension (RFC
// 8852) the simulcast stream; a section whose payload type is unique
// stands in for a missing MID. A packet of a retransmission payload type
// (RFC 4588) repairs the stream that its "apt" and its repaired-RID
// extension name: its first two payload bytes are the original sequence
// number, and the repaired packet goes on as if it had arrived itself.
// A padding-only packet of a known stream is handed on like the others
// (its sequence number is the stream's, so no loss is seen; the reader
// drops it); one of an RTX stream or of no stream yet is a bandwidth probe
// and is dropped. Each remote track has a bounded queue (full: the packet
// is dropped and counted) read by its own reader; RTCP about it (sender reports, SDES,
// BYE) goes to a second small queue.
//
// What a peer can send to waste memory or time is dropped and counted:
// SRTP that fails its check, RTP or RTCP that does not parse (RTCP whose
// lengths lie included), packets of SSRCs no section claims, retransmissions
// for streams that do not exist, streams beyond `MaxTracks`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/ring_buffer.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtp/packet.hpp"
#include "rtsplib/srtp/context.hpp"
#include "webrtclib/rtp/nack_generator.hpp"
#include "webrtclib/rtp/transport_feedback_generator.hpp"

namespace webrtclib::rtp {

// One media section that this side receives, as negotiated.
struct ReceiveSection {
  std::string Mid{};
  std::vector<uint32_t> SSRCs{};        // signalled SSRCs, media and RTX; may be empty
  std::vector<std::string> Rids{};      // simulcast stream ids; empty without simulcast
  std::vector<uint8_t> PayloadTypes{};  // media payload types
  // Retransmission payload types with the media payload type each repairs.
  std::vector<std::pair<uint8_t, uint8_t>> Rtx{};
  bool Nack = false;  // "nack" feedback negotiated: lost packets are asked for
};

// Negotiated header extension ids; 0 when not negotiated.
struct ExtensionIDs {
  uint8_t Mid = 0;
  uint8_t Rid = 0;
  uint8_t RepairedRid = 0;
  uint8_t TransportCC = 0;
};

struct ReceiverLimits {
  size_t QueueSize = 1024;  // packets per remote track (a power of two)
  size_t RTCPQueueSize = 64;
  size_t MaxTracks = 16;
  NackSettings Nack;
};

struct RemoteTrackInfo {
  size_t Section = 0;  // index in the sections given
  std::string Mid;
  std::string Rid;  // empty without simulcast
  uint32_t SSRC = 0;
  uint8_t PayloadType = 0;  // of the first packet
};

struct RemoteTrackStats {
  uint64_t Packets = 0;    // handed to the queue
  uint64_t Repaired = 0;   // of which came by retransmission
  uint64_t QueueFull = 0;  // dropped: the reader lags
  uint64_t Duplicates = 0;
};

// One received RTP stream. Read by one reader thread; the rest any thread.
class RemoteTrack {
 public:
  RemoteTrack(RemoteTrackInfo info, size_t queue_size, size_t rtcp_queue_size);

  [[nodiscard]] const RemoteTrackInfo& Info() const { return info_; }
  // The next packet, waiting for it; nothing once closed.
  [[nodiscard]] std::optional<rivelka::rtp::Packet> ReadRTP() { return queue_->Pull(); }
  [[nodiscard]] bool TryReadRTP(rivelka::rtp::Packet& out) { return queue_->TryPull(out); }
  // The next RTCP packet about this stream, waiting for it; nothing once closed.
  [[nodiscard]] std::optional<rivelka::rtcp::Packet> ReadRTCP() { return rtcp_->Pull(); }
  [[nodiscard]] bool TryReadRTCP(rivelka::rtcp::Packet& out) { return rtcp_->TryPull(out); }
  // Ends both reads. Idempotent.
  void Close();

 private:
  friend class MediaReceiver;
  RemoteTrackInfo info_;
  std::unique_ptr<common::RingBuffer<rivelka::rtp::Packet>> queue_;
  std::unique_ptr<common::RingBuffer<rivelka::rtcp::Packet>> rtcp_;
  // The receiver's own, on its strand.
  NackGenerator nacks_;
  bool nack_ = false;
  std::optional<uint32_t> rtx_ssrc_;
  RemoteTrackStats stats_;
};

struct ReceiverStats {
  uint64_t RTPPackets = 0;   // that passed SRTP
  uint64_t RTPBytes = 0;     // protected bytes of those
  uint64_t BadSRTP = 0;      // failed the authentication or replay check
  uint64_t BadRTP = 0;       // did not parse, or an RTX packet too short
  uint64_t UnknownSSRC = 0;  // no section claims it, or an unknown rid or payload type
  uint64_t UnknownRtx = 0;   // retransmissions for a stream that does not exist
  uint64_t TooManyTracks = 0;
  uint64_t Padding = 0;      // padding-only packets: those of a stream's own SSRC handed on, probes dropped
  uint64_t RTCPPackets = 0;  // RTCP packets read
  uint64_t BadSRTCP = 0;
  uint64_t BadRTCP = 0;       // compound packets that did not parse (lengths that lie...)
  uint64_t NacksSent = 0;     // sequence numbers asked for
  uint64_t FeedbackSent = 0;  // transport-wide feedback packets
  uint64_t NoKeys = 0;        // datagrams before SetSRTP
};

// The largest compound RTCP packet the feedback is grouped into, well
// within a datagram after SRTCP's trailer.
inline constexpr size_t MaxFeedbackCompound = 1200;
// Pairs of one generic NACK the receiver writes (268 bytes).
inline constexpr size_t MaxNackPairs = 64;

// Groups packets, in order, into compound packets of at most `max_size`
// bytes each (a packet larger than that alone); packets that cannot be
// written are left out.
[[nodiscard]] std::vector<std::vector<rivelka::rtcp::Packet>> GroupCompounds(std::vector<rivelka::rtcp::Packet> pkts,
                                                                             size_t max_size = MaxFeedbackCompound);

class MediaReceiver {
 public:
  // `local_ssrc` is the sender SSRC of the feedback this side writes.
  MediaReceiver(std::vector<ReceiveSection> sections, ExtensionIDs ext, uint32_t local_ssrc,
                ReceiverLimits limits = {});
  ~MediaReceiver();
  MediaReceiver(const MediaReceiver&) = delete;
  MediaReceiver& operator=(const MediaReceiver&) = delete;

  // A new remote track, raised by its first packet (before that packet is
  // queued). On the strand.
  std::function<void(const std::shared_ptr<RemoteTrack>&)> OnTrack;
  // RTCP about a stream this side sends (reception reports, NACKs, PLI,
  // FIR), with the SSRC of that stream. On the strand.
  std::function<void(uint32_t ssrc, const rivelka::rtcp::Packet&)> OnSenderRTCP;

  // The inbound SRTP context, once DTLS has given the keys.
  void SetSRTP(std::unique_ptr<rivelka::srtp::Context> ctx);

  // One SRTP datagram (unprotected in place; the length of the plain packet
  // at its start, nothing when it failed) or, for the plain form, an RTP
  // packet that needs no unprotection.
  std::optional<size_t> ReceiveRTP(std::span<uint8_t> datagram, common::SteadyTime now);
  void ReceivePlainRTP(common::ByteView packet, common::SteadyTime now);
  // One SRTCP datagram (unprotected in place, as ReceiveRTP), or plain
  // compound RTCP.
  std::optional<size_t> ReceiveRTCP(std::span<uint8_t> datagram, common::SteadyTime now);
  void ReceivePlainRTCP(common::ByteView packet, common::SteadyTime now);

  // The feedback due at `now`: generic NACKs (of at most MaxNackPairs
  // pairs each) per stream with packets to ask for, and the transport-wide
  // feedback when its round is due.
  [[nodiscard]] std::vector<rivelka::rtcp::Packet> Feedback(common::SteadyTime now);
  // When Feedback next has something to give; nothing while nothing waits.
  [[nodiscard]] std::optional<common::SteadyTime> NextFeedback() const;

  [[nodiscard]] std::vector<std::shared_ptr<RemoteTrack>> Tracks() const { return tracks_; }
  [[nodiscard]] std::optional<RemoteTrackStats> TrackStats(uint32_t ssrc) const;
  [[nodiscard]] const ReceiverStats& Stats() const { return stats_; }

  // Closes every remote track.
  void Close();

 private:
  struct StreamRoute {
    RemoteTrack* track = nullptr;
    bool rtx = false;
  };
  // The section a new SSRC belongs to, or nothing.
  std::optional<size_t> SectionOf(const rivelka::rtp::Packet& pkt) const;
  StreamRoute* Learn(const rivelka::rtp::Packet& pkt);
  [[nodiscard]] std::optional<std::string> Extension(const rivelka::rtp::Packet& pkt, uint8_t id) const;
  void Deliver(RemoteTrack& track, rivelka::rtp::Packet pkt, bool repaired, common::SteadyTime now);
  void RouteRTCP(const rivelka::rtcp::Packet& pkt);

  std::vector<ReceiveSection> sections_;
  ExtensionIDs ext_;
  uint32_t local_ssrc_;
  ReceiverLimits limits_;
  std::unique_ptr<rivelka::srtp::Context> srtp_;
  std::unordered_map<uint32_t, StreamRoute> routes_;
  std::vector<std::shared_ptr<RemoteTrack>> tracks_;
  TransportFeedbackGenerator twcc_;
  ReceiverStats stats_;
};

}  // namespace webrtclib::rtp
