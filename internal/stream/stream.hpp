// The hub of one available path: one writer's units, completed and fanned
// out to the packet consumers and to every reader.
//
// The path creates a `Stream` when a publisher or its static source becomes
// ready (an always-available path: once, when it starts) and closes it when
// the path becomes unavailable. Exactly one writer is current at a time: a
// `SubStream` held by the publisher, the static source, or the offline
// content of an always-available path.
//
//   stream::Stream s;
//   s.OrigDesc = publisher_desc;
//   s.WriteQueueSize = 512;
//   s.RTPMaxPayloadSize = 1460;
//   s.Parent = &path_log;
//   s.Runtime = &runtime;
//   if (auto st = s.Initialize(); !st) ...
//   stream::SubStream sub;
//   sub.Stream = &s;
//   sub.UseRTPPackets = true;                 // an RTSP publisher
//   if (auto st = sub.Initialize(); !st) ...
//   sub.WriteUnit(media, format, std::move(u));   // the publisher's own media and format
//   ...
//   s.Close();                                // after removing every reader
//
// Every unit written is completed by the stream in the writer's task: the
// time offset of an always-available stream, the NTP time (estimated from
// the server's clock when `ReplaceNTP`), a payload decoded from received RTP
// packets, parameter sets kept current in the outgoing description, a
// canonical payload form, RTP packets regenerated where needed. Then its
// packets go to every packet consumer (packet_consumer.hpp: the fan-outs
// of servers that serve clients of their own from the packets), and the
// unit into the queue of every reader registered for its format, with what
// every reader needs of it worked out once (UnitInfo: whether decoding can
// start there, and its decode time in the reader's run); a full queue
// drops it for that reader alone. The readers that one unit wakes are
// woken together at the end of the writer's common::WakeBatch
// (fanout.hpp).
// A unit whose processing fails is dropped and counted as a processing
// error (logged once a second).
//
// RTP is the hub's common form, in both directions: a unit leaves the
// stream with its payload and, for every format that RTP can carry, its RTP
// packets. A publisher that sends RTP (`UseRTPPackets`) hands its packets
// in (RTSP, WebRTC, RTP), and the stream decodes the payload from them for
// the readers that want frames; its packets pass unchanged unless one is
// too big, from which on the format is packetised again. A publisher of
// any other protocol (RTMP, SRT and MPEG-TS, HLS, Media over QUIC, the
// offline content) hands in payloads, and the stream packetises them here, once per
// unit for every consumer and reader. The reasons:
// - The readers that send RTP take the stream's packets as they are: the
//   packet consumers (an RTSP server's per-path fan-out marshals each
//   packet once for all its sessions) and the readers of `RTPPackets`
//   (WebRTC). Packetising in each of them would repeat the work per client.
// - They need one numbering per format (SSRC, sequence numbers, RTP times)
//   that runs on, without a break, across readers that come and go and
//   across the writers of an always-available path; only the stream sees
//   every writer of the path.
// - The RTP-passing path stays the cheap one: an RTP publisher's packets
//   reach the RTP readers untouched, with no packetising at all, and a
//   publisher of payloads costs one packetising per unit, not one per
//   reader.
// A new reader that sends RTP reads `Unit::RTPPackets` instead of making
// packets of its own.
//
// Descriptions: `OrigDesc` is the description in whose terms readers
// register; the outgoing description mirrors it media for media and format
// for format, with format copies whose parameter sets the stream keeps
// current. `OutDescCopy` hands out a copy of it.
//
// Threads: writers call `WriteUnit` from their own tasks (one format from one
// task at a time); readers' owners, the consumers' makers and the API call the
// rest from theirs. Blocking operations (`RemoveReader`, `WaitForReaders`,
// `Close`) have awaitable forms for tasks of the runtime's pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/conf/always_available_track.hpp"
#include "internal/logger/writer.hpp"
#include "internal/stream/packet_consumer.hpp"
#include "internal/stream/reader.hpp"
#include "internal/unit/unit.hpp"
#include "rtsplib/description/session.hpp"

namespace velm::errordumper {
class Dumper;
}

namespace velm::stream {

// The longest FlushReaders waits for the readers.
inline constexpr std::chrono::seconds readerFlushLimit{2};

class StreamMedia;
class StreamFormat;
class SubStream;
class OfflineSubStream;

class Stream {
 public:
  // The publisher's description; unset for an always-available stream,
  // where Initialize sets it to the offline description.
  std::shared_ptr<rivelka::description::Session> OrigDesc;
  bool AlwaysAvailable = false;
  std::vector<conf::AlwaysAvailableTrack> AlwaysAvailableTracks;
  std::string AlwaysAvailableFile;
  // Entries of every reader's queue; a power of two.
  int WriteQueueSize = 0;
  // The largest RTP payload that leaves the stream, in bytes.
  int RTPMaxPayloadSize = 0;
  // Replace the NTP time of every unit by one estimated from the server's
  // clock; always set for an always-available stream.
  bool ReplaceNTP = false;
  // Where the stream logs; not owned.
  logger::Writer* Parent = nullptr;
  // Runs the readers' callbacks and the counters' reports; not owned.
  common::Runtime* Runtime = nullptr;
  // The wall clock (NTP estimates, the timeline of an always-available
  // stream); not owned.
  common::WallClock* WallClock = &common::SystemClock();
  // The clock of the bound of FlushReaders; not owned.
  common::Clock* Clock = &common::SteadyClock();

  Stream();
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Builds the per-media and per-format state and the outgoing description;
  // for an always-available stream first the offline description, and at
  // the end the offline content. Fails with the errors of the offline
  // description or content.
  [[nodiscard]] common::Status Initialize();

  // Stops the offline content and the error counter, and closes the
  // packet consumers. Readers are removed by the path beforehand. Idempotent. The
  // blocking form is for threads outside the runtime's pool.
  void Close();
  [[nodiscard]] common::Task<void> AsyncClose();

  // Starts the offline content again after a publisher left (always
  // available streams only).
  [[nodiscard]] common::Status StartOfflineSubStream();
  // Ends the offline content that plays, if any, and starts it again: the
  // readers go on to content set meanwhile without a break of their time.
  [[nodiscard]] common::Task<common::Status> RestartOfflineSubStream();

  // Changes the offline content of a stream that lives on: it is used from
  // the next start of the offline content (StartOfflineSubStream), and
  // checked against the stream's medias then. A stream made for a writer
  // becomes always available here: its time runs on from writer to writer
  // from now on, every format gets an encoder that continues the numbering
  // and timing of the packets passed so far, and an NTP time estimated from
  // the server's clock. Fails when a format has no packetiser; the stream
  // stays as it was for its present writer then. From the path's task, like
  // the starts of the offline content.
  [[nodiscard]] common::Status SetOfflineContent(std::vector<conf::AlwaysAvailableTrack> tracks, std::string file);

  // Bytes written into the stream: the marshalled sizes of the RTP packets of
  // every unit, after completion.
  [[nodiscard]] uint64_t InboundBytes() const;
  // Bytes delivered to readers that count them, plus what the packet
  // consumers sent.
  [[nodiscard]] uint64_t OutboundBytes() const;
  // Units whose processing failed.
  [[nodiscard]] uint64_t InboundFramesInError() const;

  // The packet consumer of `maker`: made on the first call (an error is
  // returned and nothing kept, so a later call tries again), the same
  // object afterwards. From then on it takes the packets of every unit,
  // before any reader sees the unit. Owned by the stream; valid until
  // Close. Fails once the stream is closed.
  [[nodiscard]] common::Result<PacketConsumer*> PacketConsumerOf(PacketConsumerMaker& maker);

  // A copy of the outgoing description (its formats copied too, with their
  // current parameter sets); owned by the caller.
  [[nodiscard]] std::shared_ptr<rivelka::description::Session> OutDescCopy() const;
  // Counts the changes of the outgoing description (its parameter sets): a
  // copy made since the count was last seen unchanged shows the same.
  [[nodiscard]] uint64_t OutDescGeneration() const { return out_desc_generation_.load(std::memory_order_acquire); }

  // Starts the reader and registers it: from the next unit on it receives
  // the units of its formats. Fails only on a queue size that is not a power
  // of two. A reader is added once.
  [[nodiscard]] common::Status AddReader(Reader& reader);
  // Unregisters the reader, drops its queued units and waits until its task
  // ended: once it returns, no callback of the reader runs or will run. Not
  // from the reader's own callback. The blocking form is for threads
  // outside the runtime's pool; the awaitable one completes even when its
  // task is cancelled meanwhile.
  void RemoveReader(Reader& reader);
  [[nodiscard]] common::Task<void> AsyncRemoveReader(Reader& reader);

  // The end of the stream's flow, before its readers are closed: waits
  // until every reader has run the callbacks of the units queued for it
  // now, so that a reader closed afterwards lost none of them (a unit that
  // RemoveReader finds queued is dropped). A reader whose queue is full
  // (it is that far behind) is not waited for, nor one that ended; and the
  // wait lasts at most readerFlushLimit, so that a reader stuck in a
  // callback holds up the end of the stream no longer than that. Units
  // written meanwhile are not waited for. Readers stay registered.
  [[nodiscard]] common::Task<void> AsyncFlushReaders();

  // Returns once the first reader has been added.
  void WaitForReaders();
  [[nodiscard]] common::Task<void> AsyncWaitForReaders();

 private:
  friend class StreamMedia;
  friend class StreamFormat;
  friend class SubStream;
  friend class OfflineSubStream;

  [[nodiscard]] std::chrono::system_clock::time_point Now() const;
  // Runs a change of the outgoing description under its lock, then lets
  // the packet consumers reload it.
  void UpdateOutDesc(const std::function<void()>& change);
  // Raises the timeline of an always-available stream.
  void UpdateLastTime(std::chrono::nanoseconds pts);
  // Writes packets of an outgoing media to the packet consumers (under the
  // read lock of mutex_); their failures are logged.
  void WritePackets(const rivelka::description::Media& out_media, const std::vector<rivelka::rtp::Packet>& pkts,
                    std::chrono::system_clock::time_point ntp);
  void ProcessingError(common::Error err);
  void UnregisterReader(ReaderState& state);
  // Ends the running offline content, if any.
  common::Task<void> StopOffline(bool wait_last_sample);

  mutable std::shared_mutex out_desc_mutex_;
  std::shared_ptr<rivelka::description::Session> out_desc_;
  std::atomic<uint64_t> out_desc_generation_{0};  // raised under the write lock of out_desc_mutex_
  std::shared_ptr<rivelka::description::Session> offline_desc_;
  // Over the current sub-stream, the reader registrations and the packet
  // consumers: read-locked by every write, write-locked by their changes.
  mutable std::shared_mutex mutex_;
  SubStream* sub_stream_ = nullptr;
  std::unique_ptr<OfflineSubStream> offline_sub_stream_;
  // The offline content changed since offline_desc_ was built.
  bool offline_changed_ = false;
  std::atomic<uint64_t> inbound_bytes_{0};
  std::atomic<uint64_t> outbound_bytes_{0};
  std::vector<std::unique_ptr<StreamMedia>> medias_;
  // In the order made.
  struct Consumer {
    PacketConsumerMaker* maker;
    std::unique_ptr<PacketConsumer> consumer;
  };
  std::vector<Consumer> packet_consumers_;
  std::vector<ReaderState*> readers_;
  std::unique_ptr<errordumper::Dumper> inbound_frames_in_error_;
  std::mutex time_mutex_;
  bool first_time_received_ = false;
  std::chrono::nanoseconds last_pts_{0};
  std::chrono::system_clock::time_point last_system_time_{};
  common::Signal has_readers_;
  bool closed_ = false;
};

// The writing side of a stream, held by its current writer.
class SubStream {
 public:
  // The stream written into; not owned, outlives the sub-stream.
  stream::Stream* Stream = nullptr;
  // The writer's description: set by the caller for an always-available
  // stream (it must offer the medias and formats of the offline
  // description), set to OrigDesc by Initialize otherwise.
  std::shared_ptr<rivelka::description::Session> InDesc;
  // The writer hands over received RTP packets, one per unit.
  bool UseRTPPackets = false;

  SubStream();
  ~SubStream();
  SubStream(const SubStream&) = delete;
  SubStream& operator=(const SubStream&) = delete;

  // Checks the writer, builds its per-format state (RTP decoders, encoders)
  // and makes it the stream's current writer. Fails with the compatibility
  // errors of an always-available stream, or decoder or encoder creation
  // errors; the stream keeps its previous writer then. On an
  // always-available stream it waits (up to one sample period) for the
  // offline content to end: the blocking form is for threads outside the
  // runtime's pool.
  [[nodiscard]] common::Status Initialize();
  [[nodiscard]] common::Task<common::Status> AsyncInitialize();

  // Writes one unit of the writer's media and format (those of InDesc).
  // Ignored when this sub-stream is no longer the current writer.
  void WriteUnit(const rivelka::description::Media& media, const rivelka::format::Format& format, unit::Unit u);

 private:
  friend class Stream;
  friend class OfflineSubStream;
  struct Format;
  struct Media;

  // Initialize in parts: the checks and the per-format state; then, once
  // the offline content has ended, the switch of writer.
  [[nodiscard]] common::Status Prepare();
  void Activate();
  // Per-format start on an always-available stream: the time offset and
  // the parameter sets of the new writer.
  void Initialize2(bool first_time_received, std::chrono::nanoseconds last_pts,
                   std::chrono::system_clock::time_point last_system_time);
  void WriteUnitLocked(Format& f, unit::Unit u);

  std::vector<std::unique_ptr<Media>> medias_;
};

}  // namespace velm::stream
