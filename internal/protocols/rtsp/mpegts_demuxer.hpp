// The MPEG-TS demuxer of RTSP publishers and sources: one MPEG-TS track
// carried in RTP (RFC 2250) unpacked and demultiplexed into the elementary
// tracks it carries, so that a path offers those tracks instead of one
// MPEG-TS track.
//
//   rtsp::MPEGTSDemuxer d;
//   d.Source = &source;                       // the session or the client
//   d.Log = this;
//   d.Media = media; d.Format = format;       // the one MPEG-TS media and format
//   d.DecodeErrors = &decode_errors;
//   d.OnTracks = [&](std::shared_ptr<rivelka::description::Session> desc) {
//     ... attach the path with desc (UseRTPPackets off, ReplaceNTP on) ...
//     return sub_stream;
//   };
//   d.OnError = [&](const common::Error& err) { ... end the session ... };
//   d.Initialize();                           // before the first packet
//   ...
//   d.Close();                                // any thread, any number of times
//   auto st = co_await d.Wait();              // the run's end
//
// The packet callback cuts each RTP payload into its TS packets and hands
// them to the run task through an in-memory pipe; the run task (a thread of
// its own, since the MPEG-TS reader makes blocking reads) reads the program
// tables, calls `OnTracks` once the tracks are known, then reads until the
// pipe is closed, writing every PES as a unit into the returned sub-stream.
//
// The packet callback runs on the library's reading tasks, which share the
// runtime's pool with every other session, so it never waits for the run
// task: the pipe holds up to `PipeMaxSize` bytes, and an RTP packet that
// does not fit whole while the run task lags behind (for instance while
// `OnTracks` waits for the path) is dropped and counted as a decode error.
// Payloads that are not a whole number of 188-byte packets starting with
// the sync byte are counted as decode errors too; the stream goes on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "common/error.hpp"
#include "common/sync.hpp"
#include "internal/errordumper/errordumper.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/rtsp/rtsp.hpp"
#include "rtsplib/description/media.hpp"
#include "rtsplib/description/session.hpp"
#include "rtsplib/format/format.hpp"

namespace velm::stream {
class SubStream;
}

namespace velm::protocols::rtsp {

class MPEGTSDemuxer {
 public:
  // Called on the run task with the tracks found in the transport stream;
  // attaches the path and returns the sub-stream to write into. An error
  // ends the run with that error.
  using OnTracksFunc = std::function<common::Result<std::shared_ptr<stream::SubStream>>(
      std::shared_ptr<rivelka::description::Session> desc)>;
  // Called on the run task when the run ends with an error other than the
  // end of the stream.
  using OnErrorFunc = std::function<void(const common::Error& err)>;

  // The largest count of bytes the pipe holds by default (about half a
  // second of a 16 Mbit/s stream).
  static constexpr size_t DefaultPipeMaxSize = 1 << 20;

  // Where the RTP packets come from; must outlive this.
  MPEGTSDemuxerSource* Source = nullptr;
  // Receives the demuxer's lines (the owner's writer, with its prefix); must
  // outlive the packet callbacks and the run.
  logger::Writer* Log = nullptr;
  // The one media carrying MPEG-TS, and its one format.
  std::shared_ptr<rivelka::description::Media> Media;
  std::shared_ptr<rivelka::format::Format> Format;
  // Receives every decode error; must outlive the packet callbacks and the
  // run.
  errordumper::Dumper* DecodeErrors = nullptr;
  OnTracksFunc OnTracks;
  // May be empty.
  OnErrorFunc OnError;
  size_t PipeMaxSize = DefaultPipeMaxSize;

  MPEGTSDemuxer();
  // Closes and joins the run task: blocks until `OnTracks` has returned, so
  // destroy it on a pool thread only after Wait completed.
  ~MPEGTSDemuxer();
  MPEGTSDemuxer(const MPEGTSDemuxer&) = delete;
  MPEGTSDemuxer& operator=(const MPEGTSDemuxer&) = delete;

  // Registers the packet callback with Source and starts the run task.
  // Always succeeds; call once.
  [[nodiscard]] common::Status Initialize();

  // Closes the pipe with the end of the stream: the MPEG-TS reader ends, and
  // with it the run task (after `OnTracks`, when it is in flight). Packets
  // still in the pipe are dropped. Acts once; never waits.
  void Close();

  // Waits for the run's end: none when the stream ended (also by Close),
  // else the run's error. When the waiting task is cancelled, closes the
  // demuxer, waits for the end all the same and returns it.
  [[nodiscard]] common::Task<common::Status> Wait();
  // The same for threads outside the runtime's pool (no cancellation).
  [[nodiscard]] common::Status WaitBlocking();

 private:
  struct State;
  void Run();

  std::shared_ptr<State> st_;
  std::thread thread_;
};

}  // namespace velm::protocols::rtsp
