// A player's write queue: the frames of one peer on their way to its RTMP
// connection, and the rule that holds some back so that several leave in
// one write.
//
//   auto q = std::make_shared<PlayerQueue>(strand, clock);
//   q->writer = writer; q->set_deadline = ...; q->write_timeout = 10s;
//   q->has_video = true; q->has_audio = true; q->hold = defaultAudioHold;
//   q->Start();                                  // on the strand
//   if (auto ok = q->Admit(video, key); ok && *ok) {
//     auto p = q->Prepare(kind, track, pts, dts, payload, key);
//     if (p) q->Send(*p, video);                 // from the reader's callback
//   }
//   ...
//   q->Stop();                                   // on the strand, at the end
//
// The stream reader's callbacks queue each frame's prepared message (a
// reference shared with the other players of the stream: nothing copied, no
// task per frame) on the connection at once. While nothing waits for the
// socket, the frame then leaves at once: on the connection's strand, run in
// place by the reader's thread when the strand is free (the callbacks run on
// the pool's threads), so that a frame costs the player no task switch and
// no wake-up. What the socket does not take at once is left to a task on
// the strand, started then, which sends whatever was queued since its last
// write in one gathered write, under one write deadline, and ends once the
// queue is empty again (a player that keeps up has no task of its own).
//
// With video and audio, an audio frame that finds nothing waiting for the
// socket is held back (in the queue) until the next video frame, which takes
// it along in the same write: a write less per audio frame, the same bytes
// in the same order; with the video hold, a video frame waits for the next
// one likewise (see HoldRule). Nothing waits longer than the rule's bound:
// the next frame, or the hold watch of the I/O context and clock (one timer
// for every holding player, ticking every holdTick while one exists), sends
// it then. Hold times are read on the queue's clock (a ManualClock in tests).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "rtmplib/writer.hpp"

namespace marvoth::rawmessage {
struct Prepared;
}

namespace velm::protocols::rtmp {

// Frames waiting for the socket, per peer, beyond which frames are dropped.
inline constexpr size_t maxQueuedFrames = 512;

// The longest that a peer's audio frame waits for the next video frame, to
// leave with it in one write.
inline constexpr std::chrono::milliseconds defaultAudioHold{40};

// With a video hold, the video frames that leave in one write. A write
// pays the kernel's fixed cost of a send (the system call, the peer's
// wake-up, its timers) whatever it carries, and with hundreds of players
// these sends are most of the server's work; in exchange a player's frames
// leave up to two frame intervals later (67 ms at 30 frames per second),
// well inside the play-out buffer of an RTMP player.
inline constexpr int videoFramesPerWrite = 3;

// The longest that a player's queued frames wait for the last video frame
// of a write (FromStreamParams::VideoHold of the RTMP server's players): at
// 30 frames per second a video frame waits two frame intervals (67 ms) for
// the third, and audio queued right after a write three (100 ms), so that
// the bound, which the watch may reach a tick early, cuts in only when
// video stalls.
inline constexpr std::chrono::milliseconds defaultVideoHold{120};

// Whether a player's frames wait on its connection for more, so that
// several leave in one write (the same bytes in the same order, later).
// Only a frame queued while nothing of the player's is on its way to the
// socket asks; once the rule lets one go, everything queued goes.
//  - Audio hold (with video and audio tracks): an audio frame waits for
//    the next video frame, which goes at once and takes it along.
//  - Video hold (with a video track): video frames wait too, until the
//    videoFramesPerWrite-th is queued; they all go then, with the audio
//    between them.
//  - Either way nothing waits longer than the bound from the first frame
//    held: the next frame after it goes at once, and a watch (Due) sends
//    what is held when no frame comes.
// Times are steady-clock ticks; 0 stands for none. Not thread-safe but for
// Due, which reads only the time of the first held frame.
class HoldRule {
 public:
  HoldRule() = default;
  HoldRule(bool has_video, bool has_audio, std::chrono::nanoseconds audio, std::chrono::nanoseconds video);
  HoldRule(const HoldRule& o) { *this = o; }
  HoldRule& operator=(const HoldRule& o) {
    bound_ = o.bound_;
    video_ = o.video_;
    video_held_ = o.video_held_;
    since_.store(o.since_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }

  // Whether frames are ever held (a watch is needed).
  [[nodiscard]] bool Holds() const { return bound_ > 0; }
  // A frame queued at `now` while nothing waits for the socket: true when
  // it is held, false when everything queued leaves now (then Clear).
  [[nodiscard]] bool Hold(bool video, int64_t now);
  // Whether what is held has waited its bound at `now`, less `early`. Any
  // thread.
  [[nodiscard]] bool Due(int64_t now, int64_t early) const;
  // Everything queued left, or was dropped.
  void Clear();

 private:
  int64_t bound_ = 0;
  bool video_ = false;  // video frames are held too
  int video_held_ = 0;  // video frames held now
  std::atomic<int64_t> since_{0};
};

// How often the hold watch looks at its players.
inline constexpr std::chrono::milliseconds holdTick{10};

class HoldWatch;

class PlayerQueue : public std::enable_shared_from_this<PlayerQueue> {
 public:
  using PreparedRef = std::shared_ptr<const marvoth::rawmessage::Prepared>;

  PlayerQueue(const boost::asio::any_io_executor& ex, common::Clock& clock);
  ~PlayerQueue();
  PlayerQueue(const PlayerQueue&) = delete;
  PlayerQueue& operator=(const PlayerQueue&) = delete;

  std::shared_ptr<marvoth::Writer> writer;
  std::shared_ptr<void> keep_alive;
  std::function<void(std::chrono::steady_clock::time_point)> set_deadline;
  std::chrono::nanoseconds write_timeout{};
  bool has_video = false;
  bool has_audio = false;
  // The longest an audio frame is held back for the next video frame
  // (zero: never), and the bound of the video hold (zero: none).
  std::chrono::nanoseconds hold{};
  std::chrono::nanoseconds video_hold{};
  // Called when a reader callback fails (FromStreamParams::OnEnd).
  std::function<void()> on_end;

  // Whether a frame may be queued now: false while the peer is too far
  // behind, and afterwards until a random-access unit of video (any frame
  // when there is no video) restarts the flow. The error of an earlier
  // write is returned.
  common::Result<bool> Admit(bool video, bool random_access);

  // The message of a frame of this peer's writer, split into chunks.
  common::Result<PreparedRef> Prepare(marvoth::Writer::FrameKind kind, const marvoth::TrackRef& track,
                                      marvoth::Duration pts, marvoth::Duration dts, common::SharedBytes payload,
                                      bool key) const;

  // Queues a frame (from the reader's callbacks, one at a time); when the
  // flushing task is idle, has it sent on the strand, in place if the
  // strand is free, unless the hold rule keeps it back.
  common::Status Send(PreparedRef p, bool video);

  // From the hold watch: sends what was held back since before `now` minus
  // the bound.
  void SendHeld(common::SteadyTime now);

  // Frames may come from now on (on the connection's strand).
  void Start();

  // Drops a reference on the strand, after the caller's handler.
  static void LetGo(std::shared_ptr<PlayerQueue> q);

  // The connection is over (on its strand): frames are refused from now
  // on, and a flushing task ends after its write.
  void Stop();

  // The connection is to close (on its strand): frames are passed over
  // from now on, what is held back leaves now, and `then` runs on the
  // strand once everything queued was handed to the socket, a write failed
  // or timed out, or Stop ran; at once when nothing is on its way.
  void Finish(std::function<void()> then);

 private:
  enum class Handed { All, Rest, Failed };

  bool QueueHeld();
  void DropHeld();
  Handed HandOver(size_t n);
  void SendNow();
  // Runs what Finish asked for, once (on the strand, outside mutex_).
  void Finished();
  static common::Task<void> Run(std::shared_ptr<PlayerQueue> self);

  boost::asio::any_io_executor ex_;
  common::Clock& clock_;
  std::shared_ptr<HoldWatch> watch_;  // while frames may be held back
  std::mutex mutex_;
  size_t queued_ = 0;    // frames queued and not yet sent
  bool idle_ = false;    // started, and no flushing task runs
  bool kicked_ = false;  // a SendNow is on its way to the strand
  bool dropping_ = false;
  bool video_started_ = false;
  bool finishing_ = false;          // Finish ran: no frame is taken
  std::function<void()> finished_;  // what runs once the queue is empty
  // What is held back; under mutex_ (the watch reads its time without).
  // Held frames stay here, not on the connection, so that a player keeps
  // no lists of chunks between its writes; a full list goes at once.
  HoldRule rule_;
  std::array<PreparedRef, 8> held_;
  size_t held_count_ = 0;
  std::optional<common::Error> err_;
};

}  // namespace velm::protocols::rtmp
