// The fan-out point between one source of RTP packets and every RTSP
// session of the library's server that plays it.
//
// The owner (the stream core of a path, or a test program) creates one per
// served stream and server, feeds it every outgoing RTP packet and closes it
// when the stream ends:
//
//   auto st = std::make_shared<rivelka::ServerStream>();
//   st->Server = &server;                 // a started server
//   st->Desc = desc;
//   if (auto ok = st->Initialize(); !ok) ...
//   st->WritePacketRTPWithNTP(desc->Medias[0], pkt, ntp);   // for every packet
//   st->Close();
//
// Each packet gets the stream's own SSRC for its format, is marshalled once
// (and encrypted once on RTSPS) into a shared buffer, and is handed to every
// playing session's writer queue and to the multicast writer of its media.
// Handing over never waits: a session whose queue is full loses that packet
// alone and hears of it through OnStreamWriteError.
//
// Besides the write path the stream gives what the server needs to answer
// requests about it: the description of a DESCRIBE answer, where each media
// is named "trackID=" and its index in `Desc`, the local SSRCs and SRTP
// context of each media, and the RTP-Info of a PLAY answer.
//
// Writes may come from one task at a time per stream (the owner's); the
// reader operations come from the sessions' tasks, Stats from any task.
//
// The playing readers are kept in groups of a few dozen, a reader in the
// same group while it plays. With one group, a write is queued for every
// reader on the writing thread; with more, each group queues it for its
// readers, and sends what they are woken for (under each reader's send
// lock, on the group's thread), on a strand of its own, so that the groups
// go on in parallel on the pool and the last readers are not behind all
// the others. A writer's batch ends with the first group's
// share run on the writer's own thread, the others queued for the pool. A
// group takes the writes one after the other, so each reader gets them in
// the order written; a write that finds any group still busy goes through
// the groups too.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/headers/rtp_info.hpp"
#include "rtsplib/ntp/ntp.hpp"
#include "rtsplib/rtcp/packet.hpp"
#include "rtsplib/rtp/packet.hpp"
#include "rtsplib/stats.hpp"

namespace rivelka {

class Server;
class ServerSession;
class WrappedSRTPContext;

// A fixed multicast group for a media.
struct StreamMediaMulticastParams {
  boost::asio::ip::address IP;
  int RTPPort = 0;
  int RTCPPort = 0;
};

namespace detail {

class ServerMulticastWriterMedia;
class ServerMulticastWriterFormat;
struct StreamGather;
struct StreamReaderGroup;

// A group's share of a hand-over, for the caller to give to the group.
struct GroupHandOver {
  std::shared_ptr<StreamReaderGroup> Group;
  std::shared_ptr<const StreamGather> Batch;
};

struct StreamFormat {
  std::shared_ptr<format::Format> Format;
  uint32_t LocalSSRC = 0;
  std::shared_ptr<format::Format> FormatForDesc;  // guarded by the stream's desc mutex
  ServerMulticastWriterFormat* MulticastWriter = nullptr;  // guarded by the stream's mutex

  mutable std::mutex Mutex;  // guards the fields below
  bool FirstSent = false;
  uint64_t RTPPacketsSent = 0;
  uint16_t LastSequenceNumber = 0;
  uint32_t LastRTP = 0;
  ntp::Time LastNTP{};
};

struct StreamMedia {
  std::shared_ptr<description::Media> Media;
  int TrackID = 0;
  std::map<uint8_t, uint32_t> LocalSSRCs;
  std::shared_ptr<WrappedSRTPContext> SRTPOut;  // on RTSPS
  std::map<uint8_t, std::unique_ptr<StreamFormat>> Formats;
  std::unique_ptr<ServerMulticastWriterMedia> MulticastWriter;  // guarded by the stream's mutex
  std::atomic<uint64_t> BytesSent{0};
  std::atomic<uint64_t> RTCPPacketsSent{0};
};

// Local SSRCs for `formats`, one per payload type: random, non-zero and
// different from `existing` and from each other.
[[nodiscard]] std::map<uint8_t, uint32_t> GenerateLocalSSRCs(const std::vector<uint32_t>& existing,
                                                             const std::vector<std::shared_ptr<format::Format>>& formats);

// The RTP-Info entry of a format at the instant `now`: none before its first
// packet or for a clock rate of 0; otherwise the next sequence number and
// the last timestamp advanced by the time since, minus a tenth of a second.
[[nodiscard]] std::optional<headers::RTPInfoEntry> FormatRTPInfoEntry(const StreamFormat& f, ntp::Time now);

}  // namespace detail

class ServerStream : public std::enable_shared_from_this<ServerStream> {
 public:
  // The server whose readers this stream feeds; it must be started.
  rivelka::Server* Server = nullptr;
  // What is served; its medias are the identities every write names.
  std::shared_ptr<description::Session> Desc;
  // A fixed multicast group per media; the others take addresses from the
  // server's pool.
  std::map<std::shared_ptr<description::Media>, StreamMediaMulticastParams> MulticastParams;

  ServerStream();
  ~ServerStream();
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // Draws the local SSRCs (and, on RTSPS, the keys) of every media. Fails
  // with "server not present or not initialized", or
  // ErrServerH264PacketizationMode0 for an H.264 media in single-NAL-unit
  // mode on a server that offers UDP.
  [[nodiscard]] common::Status Initialize();
  // Ends the stream and every session that reads it; later writes fail with
  // ErrServerStreamClosed. Idempotent.
  void Close();
  // Refreshes the format parameters that DESCRIBE answers carry from the
  // formats of Desc (after the owner changed them).
  void ReloadDesc();

  // Writes a packet of a media of Desc (its payload type must be one of the
  // media's formats) to every playing reader, with the server's wall clock
  // as its time. The packet's SSRC is replaced by the stream's. Fails with
  // ErrServerStreamClosed, the RTP codec's error for a packet larger than
  // the server's MaxPacketSize, or the multicast writer's
  // ErrClientWriteQueueFull; a reader's full queue is that reader's alone.
  [[nodiscard]] common::Status WritePacketRTP(const std::shared_ptr<description::Media>& media, rtp::Packet& pkt);
  [[nodiscard]] common::Status WritePacketRTPWithNTP(const std::shared_ptr<description::Media>& media,
                                                     rtp::Packet& pkt, ntp::Time ntp);
  // The same for packets of a media written together (the packets of one
  // frame): every reader gets them all at once, in order, so that its writer
  // sends them with one write. A packet whose payload type is not the
  // media's fails the whole write before anything is sent.
  //
  // While a common::WakeBatch is open on the writing thread (a connection
  // handing over the packets of one read of its publisher, the owner's
  // writer fanning out a unit to its own readers), the readers' share of
  // the writes of every media waits, in order, until the batch ends, and
  // each reader then queues them as one record (the writers would not be
  // woken before anyway). A stream owned other than by a shared_ptr hands
  // over every write at once.
  [[nodiscard]] common::Status WritePacketsRTPWithNTP(const std::shared_ptr<description::Media>& media,
                                                      std::span<rtp::Packet> pkts, ntp::Time ntp);
  // A write that nobody takes now (no playing reader, no multicast group,
  // no encryption, nothing of the writer's batch waiting, and packets that
  // marshal within the server's size) is only recorded, as
  // WritePacketsRTPWithNTP would record it, and true is returned; the
  // packets are left as they are. False: nothing was done, the packets are
  // to be written with WritePacketsRTPWithNTP (which also gives the error
  // of a closed stream or an unknown media). A writer that would copy its
  // packets for that write asks this first.
  [[nodiscard]] bool WriteIfUntaken(const std::shared_ptr<description::Media>& media, std::span<const rtp::Packet> pkts,
                                    ntp::Time ntp);
  // Writes an RTCP packet of a media to every playing reader. Fails also
  // with "packet is too big".
  [[nodiscard]] common::Status WritePacketRTCP(const std::shared_ptr<description::Media>& media,
                                               const rtcp::Packet& pkt);

  [[nodiscard]] ServerStreamStats Stats() const;

  // A new description for a DESCRIBE answer: Desc's title and FEC groups,
  // the multicast flag, and each media (back channels only when asked for)
  // with control "trackID=<index in Desc>" and copies of its formats; on
  // RTSPS with profile RTP/SAVP and a fresh MIKEY message of the media's key.
  [[nodiscard]] common::Result<description::Session> DescForDescribe(bool multicast, bool back_channels) const;

  // ---- For the sessions of the server ----

  // The stream's record of a media of Desc, or null.
  [[nodiscard]] const detail::StreamMedia* FindMedia(const std::shared_ptr<description::Media>& media) const;
  // Adds a session that set up the stream (client ports for UDP unicast).
  // Fails with ErrServerStreamClosed, ErrServerUDPPortsAlreadyInUse or the
  // multicast writer's error.
  [[nodiscard]] common::Status ReaderAdd(const std::shared_ptr<ServerSession>& ss,
                                         std::optional<std::array<int, 2>> client_ports);
  void ReaderSetActive(const std::shared_ptr<ServerSession>& ss);
  void ReaderSetInactive(const std::shared_ptr<ServerSession>& ss);
  void ReaderRemove(const std::shared_ptr<ServerSession>& ss);
  // The group address and ports of a media's multicast writer, while it
  // exists.
  [[nodiscard]] std::optional<StreamMediaMulticastParams> MulticastGroup(
      const std::shared_ptr<description::Media>& media) const;

 private:
  // Hands the gathered writes to the readers (the stream's lock held
  // shared), at once or on the groups' strands, and empties the gather.
  // With `first_here`, the first group's share is left there, for the
  // caller to hand over once the locks are released.
  void FanOutLocked(detail::StreamGather& g, detail::GroupHandOver* first_here = nullptr);
  // On a group's strand: its readers' share of `g`.
  void FanOutGroup(const detail::StreamReaderGroup& group, const detail::StreamGather& g);
  // Whether hand-overs go through the groups' strands (the stream's lock
  // held).
  [[nodiscard]] bool ByGroupsLocked() const;
  // At the end of the writer's batch.
  void FanOutGathered();

  // Whether a write of `pkts` to `sm` reaches nobody (the stream's lock
  // held); the caller checks the writer's gather.
  [[nodiscard]] bool UntakenLocked(const detail::StreamMedia& sm, std::span<const rtp::Packet> pkts) const;

  void DeactivateLocked(const std::shared_ptr<ServerSession>& ss);
  void RemoveLocked(const std::shared_ptr<ServerSession>& ss);
  [[nodiscard]] common::Status CreateMulticastWritersLocked();
  void CloseMulticastWritersLocked();

  mutable std::shared_mutex desc_mutex_;
  mutable std::shared_mutex mutex_;
  // Built by Initialize, never changed afterwards: read without lock.
  std::vector<std::unique_ptr<detail::StreamMedia>> medias_;
  std::map<std::shared_ptr<description::Media>, detail::StreamMedia*> by_media_;
  // Guarded by mutex_.
  std::vector<std::shared_ptr<ServerSession>> readers_;
  std::vector<std::shared_ptr<ServerSession>> active_unicast_readers_;
  // The same readers by group; an empty group is removed.
  std::vector<std::shared_ptr<detail::StreamReaderGroup>> groups_;
  // Hand-overs queued on a group's strand and not done yet.
  std::atomic<size_t> group_work_{0};
  int multicast_reader_count_ = 0;
  bool closed_ = false;
  // The writes waiting for the end of the writer's batch.
  std::mutex gather_mutex_;
  std::unique_ptr<detail::StreamGather> gather_;  // guarded by gather_mutex_
};

}  // namespace rivelka
