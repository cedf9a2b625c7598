// One consumer of a stream: a bounded queue of units and the callbacks that
// take them.
//
// An HLS muxer, a reading RTMP, SRT, WebRTC or Media-over-QUIC session, a
// recorder, a forward destination or an NDI output each read a path's
// stream through a `Reader` (RTSP sessions are served by the RTSP server's
// own fan-out). The consumer registers one callback per media and format it
// takes, adds the reader to the stream, and from then on the stream's write
// path pushes every unit of those formats into the reader's queue without
// ever waiting; the reader's callbacks take them in order.
//
//   stream::Reader r;
//   r.Parent = this;                                   // logs "reader is too slow, ..."
//   r.OnData(video_media, h264_format, [this](const unit::Unit& u, const stream::UnitInfo& info) {
//     if (u.NilPayload() || !info.DTS) return common::Ok();
//     return WriteVideo(u, *info.DTS, info.RandomAccess);
//   });
//   if (auto st = s->AddReader(r); !st) ...
//   auto err = co_await r.Error();     // or the consumer's own end, whichever first
//   co_await s->AsyncRemoveReader(r);  // whatever the cause
//
// Callbacks: all callbacks of one reader run one at a time, in the order
// their units were written, across its medias and formats, on threads of
// the stream's runtime (not on the consumer's strand). Callbacks of
// different readers run in parallel on the same shared, read-only units.
// A callback that returns an error ends the reader: no callback runs after
// it, and the error is handed out by `Error`. A callback must not call
// `RemoveReader` for its own reader.
//
// What every reader needs of a unit beyond its record is worked out once,
// by the stream, and handed to each callback with it (`UnitInfo`): whether
// decoding can start there, and its decode time. A reader does not parse a
// unit for them again.
//
// A full queue drops the unit for this reader alone and counts it; once a
// second the count is logged at warning level through `Parent`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "internal/logger/writer.hpp"
#include "internal/unit/unit.hpp"
#include "rtsplib/description/media.hpp"
#include "rtsplib/format/format.hpp"

namespace velm::stream {

class Stream;
class ReaderState;

// The lock-free part of a reader's queue, unless the reader asks for
// another size.
inline constexpr uint64_t defaultRingSlots = 64;

// What the stream works out of a unit once, for every reader of its format.
struct UnitInfo {
  // Decoding can start at the unit: an H.264 IDR picture or recovery point,
  // an H.265 IRAP picture (IDR, CRA), an AV1 temporal unit with a sequence
  // header, a VP8 or VP9 key frame, an MPEG-4 Visual frame with a group of
  // VOP, an MPEG-1/2 video frame with a group of pictures; every unit of
  // the other formats.
  bool RandomAccess = false;
  // The decode time, in the format's clock. H.264 and H.265: derived from
  // the presentation times and picture order counts by a run that starts
  // at a random-access unit; a reader is in the run that starts at the first
  // random-access unit after it was added, and a reader that started at
  // another unit may get other times for the same unit (a run learns how
  // many pictures the encoder holds back as it goes). Empty before the
  // reader's run starts, for an H.264 unit without a picture, and for a
  // unit its run refused (see DTSError). Every other format: the PTS.
  std::optional<int64_t> DTS;
  // Why the reader's run refused the unit: the run ends there, and the
  // reader's next decode time comes with a new run at the next
  // random-access unit. Null otherwise.
  const common::Error* DTSError = nullptr;
};

// A reader's callback: takes one unit and what the stream worked out of it
// for this reader; an error ends the reader.
using OnDataFunc = std::function<common::Status(const unit::Unit&, const UnitInfo&)>;

class Reader {
 public:
  // Deliveries to this reader are not added to the stream's outbound byte
  // count (set by the recorder and the HLS muxer).
  bool SkipOutboundBytes = false;
  // Where the reader's warnings go; not owned, outlives the reader.
  logger::Writer* Parent = nullptr;
  // How many queued units the lock-free part of the queue holds (a power
  // of two); units beyond them wait in a list taken under a lock, up to the
  // stream's queue size. A reader that keeps up needs few.
  uint64_t RingSlots = defaultRingSlots;
  // Its callbacks never wait (for a socket, a file, a lock held for long)
  // and are short. The writer's thread then runs them itself once its unit
  // is pushed, rather than waking a pool thread for them: no hand-over
  // between threads, and the unit is still in that thread's cache. Set by
  // the RTMP players and destinations.
  bool NeverBlocks = false;

  Reader();
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Registers `callback` for a media and format of the stream's OrigDesc,
  // replacing an earlier one for the same pair. Only before AddReader.
  void OnData(const std::shared_ptr<rivelka::description::Media>& media,
              const std::shared_ptr<rivelka::format::Format>& format, OnDataFunc callback);
  // The same for a callback that takes the unit alone.
  template <typename F>
  requires std::is_invocable_r_v<common::Status, F&, const unit::Unit&>
  void OnData(const std::shared_ptr<rivelka::description::Media>& media,
              const std::shared_ptr<rivelka::format::Format>& format, F callback) {
    OnData(media, format,
           OnDataFunc([f = std::move(callback)](const unit::Unit& u, const UnitInfo&) mutable { return f(u); }));
  }

  // Every format with a registered callback, over all medias.
  [[nodiscard]] std::vector<std::shared_ptr<rivelka::format::Format>> Formats() const;

  // Units dropped for this reader because its queue was full.
  [[nodiscard]] uint64_t OutboundFramesDiscarded() const;

  // Completes when the reader's task has ended, with the error that ended
  // it: a callback's error, or "terminated" after RemoveReader. The wait is
  // cancellable. `ErrorBlocking` is the form for threads outside the pool.
  [[nodiscard]] common::Task<common::Error> Error();
  [[nodiscard]] common::Error ErrorBlocking();

  // Whether the reader's task has ended.
  [[nodiscard]] bool Ended() const noexcept;
  // Whether a removal has begun: the queue is closed (what it held is
  // dropped) and the removal waits for a callback that runs (tests).
  [[nodiscard]] bool Removing() const;

 private:
  friend class Stream;

  std::shared_ptr<ReaderState> state_;
};

}  // namespace velm::stream
