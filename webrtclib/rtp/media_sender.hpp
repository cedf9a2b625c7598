// The sending half of a peer connection's media: RTP packets of local
// tracks in, SRTP datagrams out through the selected candidate pair, and
// the answers to the peer's negative acknowledgements.
//
// Media leaves from the thread that writes it (a stream reader's callback),
// not from the connection's strand: the outbound SRTP context, the sink of
// the selected pair and the caches of sent packets sit under one short
// lock, which resends, RTCP writes and changes of keys or pair take too;
// the datagrams are protected into a batch buffer of the writing thread. One write of several packets leaves in one
// call of the sink (one sendmmsg on UDP):
//
//   MediaSender tx;
//   auto video = tx.AddStream({.SSRC = ssrc, .PayloadType = 96, .Rtx = true, .RtxSSRC = rtx, .RtxPayloadType = 97});
//   tx.SetSRTP(std::move(outbound_context));   // keys from DTLS
//   tx.SetSink(pair_sink);                     // and again on every change of pair
//   tx.WriteRTP(video, unit_packets);          // any thread
//   tx.HandleNack(nack, now);                  // from the RTCP the peer sent
//
// A written packet keeps its sequence number, timestamp and payload; the
// stream's negotiated payload type and SSRC replace its own. The cache of
// sent packets keeps references to the payloads, not copies, so that a NACK
// is answered with the packet again (RFC 4585) or, when RTX is negotiated,
// with a retransmission packet on the RTX stream (RFC 4588 section 4).
// A peer that floods NACKs gets at most `MaxNackedPerMessage` packets per
// NACK, each packet at most `MaxResends` times and not twice within
// `MinResendInterval`, and resends of at most `MaxResendBytesPerSecond` (a
// token bucket holding a quarter second of them); the rest is dropped and
// counted.
//
// Nothing here allocates per packet once the caches are warm.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtp/packet.hpp"
#include "rtsplib/srtp/context.hpp"
#include "webrtclib/rtp/sent_cache.hpp"

namespace webrtclib::rtp {

// Where a connection's datagrams go: the selected candidate pair. `Send`
// writes them all without waiting (one sendmmsg on UDP); what does not fit
// the socket's buffer is dropped. Called under the sender's lock; the
// datagrams live in the calling thread's batch buffer until it returns, so
// a sink that keeps them copies them, and writes to no other sender.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual void Send(std::span<const common::ByteView> datagrams) = 0;
};

struct SendStreamConfig {
  uint32_t SSRC = 0;
  uint8_t PayloadType = 0;
  // RTX (RFC 4588): resent packets go on a stream of their own. Without it
  // a packet asked for is sent again as it was.
  bool Rtx = false;
  uint32_t RtxSSRC = 0;
  uint8_t RtxPayloadType = 0;
  uint16_t RtxFirstSequenceNumber = 0;
  // Packets kept for NACKs; 0: NACKs are not answered.
  size_t CacheSize = 1024;
  // A stream not (or no longer) negotiated sends nothing; its packets are
  // counted as not ready.
  bool Active = true;
};

struct SenderLimits {
  size_t MaxNackedPerMessage = 256;
  uint32_t MaxResends = 10;
  std::chrono::nanoseconds MinResendInterval = std::chrono::milliseconds(10);
  // 0: no budget.
  uint64_t MaxResendBytesPerSecond = 2'000'000;
};

struct SenderStats {
  uint64_t RTPPackets = 0;   // datagrams sent, resends included
  uint64_t RTPBytes = 0;     // protected bytes of those
  uint64_t Resent = 0;       // packets sent again as they were
  uint64_t RtxSent = 0;      // retransmission packets
  uint64_t RTCPPackets = 0;  // RTCP packets written (counted per packet of a compound)
  uint64_t NackMissing = 0;  // asked for but no longer (or never) sent
  uint64_t NackDropped = 0;  // asked for beyond the limits
  uint64_t NackUnknownSSRC = 0;
  uint64_t NotReady = 0;    // packets written before keys and a pair
  uint64_t Unsendable = 0;  // too large, or refused by SRTP or by marshalling
};

class MediaSender {
 public:
  // Room for a datagram of the batch buffer: the largest RTP packet taken,
  // and the SRTP trailer.
  static constexpr size_t MaxPacketSize = 1500;
  static constexpr size_t Batch = 64;

  explicit MediaSender(SenderLimits limits = {});
  MediaSender(const MediaSender&) = delete;
  MediaSender& operator=(const MediaSender&) = delete;

  // Adds a send stream and returns its handle for WriteRTP. Any thread.
  size_t AddStream(const SendStreamConfig& config);
  // Changes what a stream was added with (once negotiated); its cache keeps
  // the packets sent unless its size changes. Any thread.
  void ConfigureStream(size_t stream, const SendStreamConfig& config);
  // The outbound SRTP context; until one is set nothing is sent.
  void SetSRTP(std::unique_ptr<rivelka::srtp::Context> ctx);
  // The selected pair; nullptr while there is none (nothing is sent).
  void SetSink(std::shared_ptr<PacketSink> sink);

  // Sends packets of one stream, in order, as few calls of the sink as the
  // batch allows (one for up to Batch packets). Any thread.
  void WriteRTP(size_t stream, std::span<const rivelka::rtp::Packet> pkts);
  // Answers a generic NACK about one of the streams; returns the number of
  // packets sent again. Any thread.
  size_t HandleNack(const rivelka::rtcp::GenericNack& nack, common::SteadyTime now);
  // Writes RTCP packets as one compound SRTCP datagram; false when it was
  // not sent (no keys or pair, or a packet that cannot be written). Any
  // thread.
  bool WriteRTCP(std::span<const rivelka::rtcp::Packet> pkts);
  // Protects and sends one RTP packet or compound RTCP packet as it is,
  // outside the streams (no cache, no rewrite). Fails with "SRTP not ready"
  // before keys and a pair, "packet too large" or SRTP's errors. Any
  // thread.
  [[nodiscard]] common::Status WriteRawRTP(common::ByteView packet);
  [[nodiscard]] common::Status WriteRawRTCP(common::ByteView packet);

  [[nodiscard]] SenderStats Stats() const;

 private:
  struct Stream {
    SendStreamConfig config;
    SentCache cache;
    uint16_t rtx_seq;
  };
  static constexpr size_t Slot = MaxPacketSize + rivelka::srtp::MaxRTCPTrailer;

  // The batch buffer of the calling thread: a write fills it and hands it
  // to the sink before it returns, so that senders need none of their own
  // (a connection would otherwise hold Batch * Slot bytes, about 97 KB).
  static uint8_t* SlotAt(size_t i);
  // Sends the first `n` datagrams of the batch.
  void Flush(size_t n);
  // Writes the RTX packet or the packet again into slot `i`; its length.
  std::optional<size_t> PrepareResend(Stream& s, const SentPacket& sent, size_t i);
  common::Status WriteRaw(common::ByteView packet, bool rtcp);

  // Takes `bytes` from the resend budget at `now`; false when it has not
  // that many.
  bool TakeBudget(size_t bytes, common::SteadyTime now);

  SenderLimits limits_;
  mutable std::mutex mutex_;
  double budget_ = 0;  // bytes
  std::optional<common::SteadyTime> budget_at_;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::unique_ptr<rivelka::srtp::Context> srtp_;
  std::shared_ptr<PacketSink> sink_;
  std::array<common::ByteView, Batch> views_{};
  common::Bytes rtcp_;
  SenderStats stats_;
};

}  // namespace webrtclib::rtp
