// A path's stream as RTMP tracks sent to one peer: a reading player of the
// RTMP server, or the server that a forward destination publishes to.
//
//   stream::Reader r;
//   r.Parent = this;                                  // gets "skipping track ..."
//   auto w = co_await rtmp::FromStream({.OrigDesc = s->OrigDesc, .OutDesc = s->OutDescCopy(),
//                                       .Reader = &r, .Conn = &conn, .KeepAlive = conn_owner,
//                                       .SetWriteDeadline = ..., .WriteTimeout = t,
//                                       .FourCCs = conn.FourCcList});
//   if (!w) ...                                       // nothing was registered
//   s->AddReader(r); ... wait for r.Error() or (*w)->Wait() ...
//
// Tracks: legacy formats (H.264 video; MPEG-4 Audio, LATM, MPEG-1/2 Audio,
// G.711 and LPCM audio) always, but only the first video and the first
// audio one when the peer announced no FourCC; enhanced formats (AV1, VP9,
// H.265, Opus, FLAC, AC-3) when the peer announced their FourCC. Every
// other format is logged once through the reader's parent as "skipping
// track %d (%s)", numbered over all formats from 1.
//
// The callbacks run in the stream reader's task and never wait for the
// socket: the message of each frame (encoded, marshalled and split into
// chunks) is built once for all the players of the stream and queued on the
// connection by reference. While nothing waits for the socket, what is
// queued is handed to it at once, on the connection's strand (the executor
// FromStream runs on), in place when the strand is free; what the socket
// does not take at once is sent by a task on the strand, which sends
// whatever was queued since its last write in one gathered write, with the
// write deadline set to now plus the write time-out, until nothing is
// left. With
// video and audio, an audio frame waits for the next video frame (at most
// AudioHold) and leaves in the same write: fewer writes, the same bytes in
// the same order. With VideoHold, video frames wait too, three to a write
// (see HoldRule). With a video track, frames start with the first video
// frame (H.264 and H.265: the first random-access unit), audio before it is
// passed over. A peer that falls far behind loses frames (video
// resumes at the next random-access unit) rather than growing the queue.
// A failed write ends the reader with its error at its next unit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "internal/protocols/rtmp/player_queue.hpp"
#include "internal/protocols/rtmp/to_stream.hpp"
#include "rtmplib/amf0/amf0.hpp"
#include "rtmplib/writer.hpp"
#include "rtsplib/description/session.hpp"

namespace velm::stream {
class Reader;
}

namespace velm::protocols::rtmp {

// The lock-free part of a peer's stream reader queue: a peer's frames leave
// as they come, so that few units ever wait.
inline constexpr uint64_t readerRingSlots = 8;

struct FromStreamParams {
  // The stream's publisher description (the reader registers in its
  // terms) and a copy of its outgoing description (current parameter sets).
  std::shared_ptr<const rivelka::description::Session> OrigDesc;
  std::shared_ptr<const rivelka::description::Session> OutDesc;
  stream::Reader* Reader = nullptr;
  marvoth::Conn* Conn = nullptr;
  // Keeps `Conn` (and its socket) alive while frames are on their way.
  std::shared_ptr<void> KeepAlive;
  // Sets the socket's write deadline; called on the connection's strand.
  std::function<void(std::chrono::steady_clock::time_point)> SetWriteDeadline;
  std::chrono::nanoseconds WriteTimeout{};
  marvoth::amf0::StrictArray FourCCs;
  // With video and audio tracks, an audio frame that would be sent alone
  // waits for the next video frame, at most this long, and both leave in
  // one write (zero: audio is never held back).
  std::chrono::nanoseconds AudioHold = defaultAudioHold;
  // When non-zero, with a video track, video frames are held too: queued
  // frames leave when the videoFramesPerWrite-th video frame is queued, or
  // once the first held has waited this long (see HoldRule): a write per
  // videoFramesPerWrite video frames, a video frame up to that many frame
  // intervals less one later.
  std::chrono::nanoseconds VideoHold{};
  // The clock of the hold bounds (null: the steady clock); it must outlive
  // the player.
  common::Clock* Clock = nullptr;
  // Called (any thread, maybe more than once) when the player's flow ends:
  // the writer's reading task ended or a reader callback failed (the
  // reader's Error then tells why). With OwnerReads, only for a failed
  // callback: the caller sees the end of the reading task itself.
  std::function<void()> OnEnd;
  // When set, receives the player's write queue: a caller that closes the
  // connection while frames are on their way has them sent first
  // (PlayerQueue::Finish).
  std::shared_ptr<PlayerQueue>* Queue = nullptr;
  // The caller runs the writer's reading task in its own task
  // (Writer::ReadPeer), or with no task (Writer::StartReadPeer), instead of
  // one started by Initialize.
  bool OwnerReads = false;
};

// Must run on the connection's strand. Returns the initialised writer (its
// tracks announced, its reading task started unless OwnerReads); the caller
// closes the connection and awaits Wait() of the writer (with OwnerReads,
// after its ReadPeer, or the end of StartReadPeer) before letting it go.
[[nodiscard]] common::Task<common::Result<std::shared_ptr<marvoth::Writer>>> FromStream(FromStreamParams p);

}  // namespace velm::protocols::rtmp
