// The media plane of a server session: one `ServerSessionMedia` per set-up
// media and one `ServerSessionFormat` per format of it, and the session's
// writer.
//
// A reading session sends RTP (fanned out by its stream, which marshals
// each packet once) with RTCP sender reports and reads the client's RTCP; a
// publishing session (and a back channel) reads RTP, sends receiver reports
// over UDP and hands the packets to the application's callbacks.
//
// Every outgoing packet is a shared, immutable buffer; the session's writer
// queues small records that refer to it and, after each run of queued
// records, sends them all at once: one gathered write of interleaved frames
// on the connection over TCP, one sendmmsg per UDP socket over UDP. A full
// queue loses the packet for this session only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "rtsplib/asyncprocessor/processor.hpp"
#include "rtsplib/description/media.hpp"
#include "rtsplib/media_receive.hpp"
#include "rtsplib/multicast/conn.hpp"
#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/protocol.hpp"
#include "rtsplib/report_scheduler_driver.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtp/packet.hpp"
#include "rtsplib/rtpreceiver/receiver.hpp"
#include "rtsplib/rtpsender/sender.hpp"
#include "rtsplib/stats.hpp"

namespace rivelka {

class ServerConn;
class ServerSession;
class WrappedSRTPContext;

namespace detail {

class ServerSessionMedia;
class SessionWriter;

// A packet reader of a session: takes one received packet (the first `n`
// bytes of `buf`) and answers whether it kept the buffer (moved it out).
using ReadFunc = std::function<bool(common::Bytes& buf, size_t n)>;

// Room kept for the SRTP tag of an RTP packet and the SRTCP index and tag of
// an RTCP packet.
inline constexpr int SRTPOverheadBytes = 10;
inline constexpr int SRTCPOverheadBytes = 14;

// The marshalled packet, or the RTP codec's error when it takes more than
// `max` bytes.
[[nodiscard]] common::Result<common::SharedBytes> MarshalRTP(const rtp::Packet& pkt, size_t max);

// The interleaved frames (header and packet) of the packets of one write of
// a stream on one channel, made once and shared by every TCP reader of the
// stream on that channel.
struct SharedFrames {
  std::vector<common::SharedBytes> Frames;
};

// One outgoing packet, or a run of framed packets, queued for the session's
// writer. `Framed`: the bytes are the whole interleaved frame of the
// media's channel (header and packet), shared by every TCP reader of the
// stream on that channel. With `Run` set (TCP only), the record stands for
// the first `Count` frames of `Run` instead of `Bytes`: the queue holds one
// record for them, and counts each against its bound.
struct SessionWrite {
  common::SharedBytes Bytes;
  ServerSessionMedia* Media = nullptr;
  bool RTCP = false;
  bool Framed = false;
  uint32_t Count = 0;  // in the room beside the flags
  std::shared_ptr<const SharedFrames> Run = nullptr;

  [[nodiscard]] size_t Packets() const noexcept { return Run ? Count : 1; }
};

// What the sender reports keep of a packet a stream queued for a reader:
// counted with the absolute time of its write and the instant it was
// written.
struct SentRTP {
  uint16_t SequenceNumber = 0;
  uint32_t Timestamp = 0;
  uint32_t SSRC = 0;
  uint32_t PayloadSize = 0;
  bool PTSEqualsDTS = false;
  ntp::Time NTP{};
  common::SteadyTime Now{};
};

// The record in the writer's queue: moves the packet to the pending run.
struct SessionWriteJob {
  SessionWriter* Writer = nullptr;
  SessionWrite W;
  common::Status operator()();
};

// The writer of a session: a bounded queue and what sends what it holds,
// over UDP (to each media's client ports; a task of its own) or interleaved
// in the connection that carries the session (TCP, without a task: the
// queue wakes it, it takes a run of packets under its send lock, hands them
// to the connection as one gathered write, from the thread it runs on, and
// takes the next run once that one is written; a run the socket did not
// take at once is finished on the connection's strand).
//
// While a common::WakeBatch is open on a thread, the TCP writers that its
// pushes wake are not posted to their strands one by one: when the
// outermost batch ends they are handed, a group at a time, to tasks that
// run in parallel on the pool, and each of those runs its writers' sends in
// turn (a full group goes at once, so that the first readers of a long
// fan-out send while the others are queued). A stream's fan-out to many
// readers then pays a post per group instead of a post (and a thread
// wake-up) per reader. In mode Here (a connection's read of its
// publisher's frames, a group of readers served on a pool thread) the
// writers woken run their sends on the batch's thread, one after the
// other, when the outermost batch ends: the fan-out's worker writes its
// readers' connections itself, under their send locks, without a hop to
// their strands. Without a batch a writer is woken on its connection's
// strand.
class SessionWriter {
 public:
  SessionWriter(ServerSession* ss, Protocol protocol, int queue_size);
  ~SessionWriter();
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  // The first failure of a send goes to `on_error` (from the writer's
  // task or the connection's strand), unless the writer is being closed.
  [[nodiscard]] common::Status Initialize(common::Runtime& runtime, std::function<void(common::Error)> on_error);
  // Starts sending; packets queued before are sent first.
  void Start();
  // Never blocks. How many of the record's packets a full queue refused:
  // a run is cut to the room left (its first packets are queued).
  size_t Push(SessionWrite w);
  // The lines a push reads first (over TCP; none over UDP), for a prefetch
  // ahead of it: fixed from Initialize on.
  [[nodiscard]] std::array<const void*, 5> PushLines() const noexcept;
  // Drops what is queued and waits until the writer no longer touches the
  // session (a write in flight on the connection may still end later).
  common::Task<void> AsyncClose();

  // The connection that carries interleaved media (TCP), set before Start.
  std::shared_ptr<ServerConn> TCPConn;

 private:
  friend struct SessionWriteJob;
  class Interleaved;

  void Append(SessionWrite&& w) { pending_.push_back(std::move(w)); }
  common::Task<common::Status> Flush();
  common::Status FlushUDP();

  // Packets sent with one flush (one scatter-gather write on TCP).
  static constexpr int kMaxRun = 64;
  // Records queued without a lock: a reader that keeps up needs few (over
  // TCP a write of the stream, a key frame's burst included, is one record,
  // and a reader has one or two queued between its sends); a lagging one
  // spills over until its queue's bound. Over UDP a record is one packet,
  // and a key frame's burst is many.
  static constexpr int kRingSlotsTCP = 8;
  static constexpr int kRingSlotsUDP = 16;

  ServerSession* ss_;  // not owned
  Protocol protocol_;
  int queue_size_;
  // UDP.
  asyncprocessor::Processor<SessionWriteJob> processor_;
  std::vector<SessionWrite> pending_;  // the processor's task
  // TCP.
  std::shared_ptr<Interleaved> tcp_;
  common::Runtime* runtime_ = nullptr;
};

// One format of a set-up media: the receive step's format, whose receiver
// or sender has its reports scheduled with the server's.
class ServerSessionFormat final : public ReceiveFormat, public ReportSource {
 public:
  ServerSessionFormat(ServerSessionMedia* ssm, std::shared_ptr<format::Format> f, uint32_t local_ssrc);
  ~ServerSessionFormat() override;

  // Creates the RTP receiver (publishing session, back channel) or sender
  // and schedules its reports with the server's.
  [[nodiscard]] common::Status Initialize();
  common::Task<void> AsyncClose();

  [[nodiscard]] bool Sends() const noexcept { return sender_ != nullptr; }

  // Marshals (and encrypts) the packet, then as WritePacketRTPEncoded.
  [[nodiscard]] common::Status WritePacketRTP(rtp::Packet& pkt, ntp::Time ntp);
  // Counts the packet for the sender reports and queues the bytes (or,
  // when given, `frame`: the same bytes with the interleaved header of this
  // media's channel); any task. ErrClientWriteQueueFull when the queue is
  // full; nothing is queued while the session has no writer.
  [[nodiscard]] common::Status WritePacketRTPEncoded(const rtp::Packet& pkt, ntp::Time ntp, bool pts_equals_dts,
                                                     const common::SharedBytes& bytes,
                                                     const common::SharedBytes* frame = nullptr);
  // Counts a run of packets of this format for the sender reports under
  // one hold of the sender, and their `bytes` for the media (the stream
  // then queues them with ServerSession::PushRun).
  void CountRTPRun(std::span<const SentRTP> pkts, size_t bytes);
  // The same from the run's sums: one step however long the run (the
  // stream's fan-out counts each write once per reader).
  void CountRTPRun(const rtpsender::SentRun& run, size_t bytes);

  // The lines of the lock and sender the stream's fan-out takes.
  void PrefetchForFanOut() const noexcept {
    __builtin_prefetch(&mutex_);
    if (sender_line_ != nullptr) __builtin_prefetch(sender_line_);
  }

  // The reports, called by the server's scheduler.
  [[nodiscard]] std::optional<common::SteadyTime> NextReport() override;
  void ReportDue(common::SteadyTime now) override;

 private:
  friend class ServerSessionMedia;

  ServerSessionMedia* ssm_;  // not owned

  // Beside the receiver or sender, guarded by mutex_; reports run on the
  // scheduler's strand.
  bool anchored_ = false;
  bool send_receiver_reports_ = false;  // over UDP only
  bool send_sender_reports_ = false;    // unless disabled
  bool scheduled_ = false;
  // The sender's address, for a prefetch without the lock; set with it by
  // Initialize.
  const void* sender_line_ = nullptr;
};

// One set-up media of a session over the receive step of
// media_receive.hpp: its transport, its formats and its writers.
class ServerSessionMedia final : public ReceiveMedia {
 public:
  ServerSessionMedia(ServerSession* ss, std::shared_ptr<description::Media> media,
                     std::map<uint8_t, uint32_t> local_ssrcs);
  ~ServerSessionMedia() override;

  // Set before Initialize (ReceiveMedia::SRTPIn too).
  std::shared_ptr<WrappedSRTPContext> SRTPOut;
  int UDPRTPReadPort = 0;
  int UDPRTCPReadPort = 0;
  std::optional<multicast::UDPEndpoint> UDPRTPWriteAddr;
  std::optional<multicast::UDPEndpoint> UDPRTCPWriteAddr;
  int TCPChannel = 0;

  // Creates the formats; for TCP registers the interleaved readers.
  [[nodiscard]] common::Status Initialize();
  // Begins (and ends) reception on UDP.
  [[nodiscard]] common::Status Start();
  void Stop();
  common::Task<void> AsyncClose();

  [[nodiscard]] const std::shared_ptr<description::Media>& Media() const noexcept { return media_; }
  [[nodiscard]] ServerSession* Session() const noexcept { return ss_; }
  [[nodiscard]] ServerSessionFormat* FormatByPayloadType(uint8_t pt) const;
  // For the stream's fan-out (see ServerSession::PrefetchForFanOut).
  void PrefetchForFanOut() const noexcept {
    __builtin_prefetch(this);
    __builtin_prefetch(&first_format_);
  }
  void PrefetchFormatForFanOut() const noexcept {
    if (first_format_ != nullptr) first_format_->PrefetchForFanOut();
  }
  [[nodiscard]] const std::map<uint8_t, std::unique_ptr<ServerSessionFormat>>& Formats() const noexcept {
    return formats_;
  }
  [[nodiscard]] bool IsBackChannel() const noexcept { return media_->IsBackChannel; }

  // Marshals (and encrypts) the packet and queues it.
  [[nodiscard]] common::Status WritePacketRTCP(const rtcp::Packet& pkt);
  [[nodiscard]] common::Status WritePacketRTCPEncoded(const common::SharedBytes& bytes);

  // The readers of the client's packets by transport; each answers whether
  // it kept the buffer. UDP ones also tell the session a packet came.
  bool ReadRTPUDPFromClient(common::Bytes& buf, size_t n);
  bool ReadRTCPUDPFromClient(common::Bytes& buf, size_t n);
  bool ReadRTPTCPFromClient(common::Bytes& buf, size_t n);
  bool ReadRTCPTCPFromClient(common::Bytes& buf, size_t n);
  // A multicast reader's RTCP (registered by the stream).
  bool ReadRTCPUDPPlay(common::Bytes& buf, size_t n) { return ReadRTCPUDPFromClient(buf, n); }

 private:
  friend class ServerSessionFormat;

  // Sends the packets that open the client's NAT (RECORD over UDP).
  [[nodiscard]] common::Status OpenNAT();
  void OnDecodeError(const common::Error& e) override;
  void OnPacketsLost(uint64_t lost) override;

  ServerSession* ss_;  // not owned
  std::shared_ptr<description::Media> media_;
  std::map<uint8_t, uint32_t> local_ssrcs_;
  std::map<uint8_t, std::unique_ptr<ServerSessionFormat>> formats_;
  // The first format again, inline: the stream's fan-out finds it for every
  // reader and run without a walk of the map (a media has one format, as a
  // rule).
  ServerSessionFormat* first_format_ = nullptr;
  uint8_t first_payload_type_ = 0;
};

}  // namespace detail
}  // namespace rivelka
