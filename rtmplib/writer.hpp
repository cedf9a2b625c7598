// The track writer: sends a set of tracks over an RTMP connection.
//
// `Initialize` sends a metadata message and one sequence header per track,
// then keeps reading the connection in a task of its own (acknowledgements,
// pings, the end of the connection). Frames of primary tracks (id 0 of their
// kind) go in the classic form where their codec has one, the others in the
// enhanced form, secondary tracks inside the one-track multitrack wrapper.
// Enhanced video frames carry their key-frame flag.
//
//   Writer w;
//   w.Conn = &conn;
//   w.Tracks = {video, audio};
//   co_await w.Initialize();
//   co_await w.WriteH264(video, pts, dts, nalus);   // from one task
//   ...; close the connection; co_await w.Wait();    // before destroying w
//
// The write operations take their arguments by value: the frames are
// shared, and an operation may run after the caller's expression ended.
//
// Frame payloads travel by reference; H.264 and H.265 access units and AV1
// temporal units are encoded into one new buffer each, 16-bit LPCM is
// swapped into a copy; the caller's buffers are never changed.
#pragma once

#include <map>
#include <memory>
#include <functional>
#include <vector>

#include "common/sync.hpp"
#include "rtmplib/reader.hpp"

namespace marvoth {

// The chunk size that the server and client connections announce: messages
// prepared for their writers are split at it.
inline constexpr uint32_t PreparedChunkSize = 65536;

// Parameter sets announced for tracks that lack their own.
extern const common::ByteView defaultH264SPS;
extern const common::ByteView defaultH264PPS;
extern const common::ByteView defaultH265VPS;
extern const common::ByteView defaultH265SPS;
extern const common::ByteView defaultH265PPS;

class Writer {
 public:
  // Set by the owner before Initialize; the connection outlives the writer.
  marvoth::Conn* Conn = nullptr;
  std::vector<TrackRef> Tracks;
  // When set (after Initialize), frames are only queued on the connection
  // (Conn::Queue) and the frame calls end at once; the owner sends them
  // with Conn::Flush, several frames in one write.
  bool Deferred = false;
  // Called once the reading task has ended (on the connection's strand),
  // before Wait returns; set before Initialize. It must not destroy the
  // writer. Lets the owner wait for one thing of its own
  // instead of Wait and its other ends side by side.
  std::function<void()> OnDone;
  // When set (before Initialize), Initialize starts no reading task: the
  // owner runs it in a task of its own with ReadPeer, or with no task
  // while the peer sends nothing (StartReadPeer), which saves a task per
  // connection.
  bool OwnerReads = false;

  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Accepts a pending server action, sends metadata and sequence headers,
  // and starts the reading task on the caller's executor (the connection's
  // strand). Errors: write errors, SPS parse errors, "it is not possible to
  // use G711 tracks as secondary tracks", "it is not possible to use LPCM
  // tracks as secondary tracks", "unsupported sample rate: %v", "unsupported bit depth: %v".
  common::Task<common::Status> Initialize();

  // The reading task, run by the owner (OwnerReads), once, after
  // Initialize: returns when it has ended (OnDone has run), with the error
  // that ended it. A failed Initialize leaves nothing to run.
  common::Task<common::Status> ReadPeer();
  // The same reading without a task while the peer sends nothing: one
  // plain wait on the connection (Conn::StartWaitReadable); what comes is
  // read by a short task on `ex` (the connection's strand), which then
  // waits the same way again. `done` runs on `ex` once the reading has
  // ended (OnDone has run), with the error that ended it, never from
  // within the call; what it holds must keep the writer and the connection
  // alive until then. Run by the owner (OwnerReads), once, after
  // Initialize, instead of ReadPeer.
  void StartReadPeer(const boost::asio::any_io_executor& ex, std::function<void(common::Status)> done);

  // Waits for the end of the reading task and returns the error that ended
  // it. The writer must not be destroyed before. With OwnerReads, only
  // after ReadPeer or the end of StartReadPeer.
  common::Task<common::Status> Wait();
  // True once the reading task has ended.
  [[nodiscard]] bool Done() const { return readerDone_.IsSet(); }

  common::Task<common::Status> WriteH264(TrackRef t, Duration pts, Duration dts,
                                         std::vector<common::SharedBytes> au);
  common::Task<common::Status> WriteH265(TrackRef t, Duration pts, Duration dts,
                                         std::vector<common::SharedBytes> au);
  // The same with the access unit already in length-prefixed form (see
  // EncodeAVCC) and its random-access flag, so that one encoding can serve
  // the writers of several peers.
  common::Task<common::Status> WriteH264AVCC(TrackRef t, Duration pts, Duration dts, common::SharedBytes avcc,
                                             bool key);
  common::Task<common::Status> WriteH265AVCC(TrackRef t, Duration pts, Duration dts, common::SharedBytes avcc,
                                             bool key);
  common::Task<common::Status> WriteAV1(TrackRef t, Duration pts, std::vector<common::Bytes> tu);
  // The same with the temporal unit already in its sent form (see
  // EncodeAV1) and its random-access flag.
  common::Task<common::Status> WriteAV1Encoded(TrackRef t, Duration pts, common::SharedBytes bitstream, bool key);
  common::Task<common::Status> WriteVP9(TrackRef t, Duration pts, common::SharedBytes frame);
  common::Task<common::Status> WriteOpus(TrackRef t, Duration pts, common::SharedBytes packet);
  common::Task<common::Status> WriteFLAC(TrackRef t, Duration pts, common::SharedBytes frame);
  common::Task<common::Status> WriteMPEG4Audio(TrackRef t, Duration pts, common::SharedBytes au);
  // Errors: the frame header's, "RTMP only supports MPEG-1 layer 3 audio",
  // "unsupported sample rate: %v" (primary track).
  common::Task<common::Status> WriteMPEG1Audio(TrackRef t, Duration pts, common::SharedBytes frame);
  common::Task<common::Status> WriteAC3(TrackRef t, Duration pts, common::SharedBytes frame);
  common::Task<common::Status> WriteG711(TrackRef t, Duration pts, common::SharedBytes samples);
  // 16-bit samples, most significant byte first (sent swapped), or 8-bit
  // samples (sent as they are).
  common::Task<common::Status> WriteLPCM(TrackRef t, Duration pts, common::SharedBytes samples);

  // The record that the Write call of `kind` sends for a frame, without
  // sending it: for a caller that prepares one message for the writers of
  // several peers (see rawmessage::Prepare) and hands it over with Queue.
  // `dts` is used by H.264 and H.265 only, `key` by H.264, H.265 and AV1.
  // Errors: those of the Write call.
  enum class FrameKind : uint8_t { H264AVCC, H265AVCC, AV1, VP9, Opus, FLAC, MPEG4Audio, MPEG1Audio, AC3, G711, LPCM };
  [[nodiscard]] common::Result<message::Message> FrameMessage(FrameKind kind, const TrackRef& t, Duration pts,
                                                              Duration dts, common::SharedBytes payload,
                                                              bool key) const;
  // The id of a track among the tracks of its kind (0: the primary one).
  [[nodiscard]] uint8_t TrackID(const TrackRef& t) const {
    return codecs::IsVideo(t->Codec) ? videoID(t) : audioID(t);
  }
  // Queues a prepared message on the connection (Conn::Queue), whatever
  // Deferred says; Conn::Flush sends it.
  [[nodiscard]] common::Status Queue(std::shared_ptr<const rawmessage::Prepared> p);

 private:
  common::Task<common::Status> writeFrame(FrameKind kind, TrackRef t, Duration pts, Duration dts,
                                          common::SharedBytes payload, bool key);
  common::Task<common::Status> writeTracks();
  common::Task<common::Status> write(message::Message m);
  common::Task<void> readLoop();
  void waitPeer(boost::asio::any_io_executor ex, std::function<void(common::Status)> done);
  common::Task<common::Status> readBuffered();
  void endWaiting(common::Status err, std::function<void(common::Status)>& done);
  void endReading(common::Status err);
  uint8_t kindID(const TrackRef& t, bool video) const;
  uint8_t videoID(const TrackRef& t) const { return kindID(t, true); }
  uint8_t audioID(const TrackRef& t) const { return kindID(t, false); }

  // The tracks were announced: their ids are their places among the
  // tracks of their kind (looked up in Tracks, without a map per writer).
  bool numbered_ = false;
  common::Signal readerDone_;
  common::Status readerErr_ = common::Ok();
  bool started_ = false;
};

// An H.264 or H.265 access unit in the length-prefixed form of RTMP frames.
[[nodiscard]] common::SharedBytes EncodeAVCC(const std::vector<common::SharedBytes>& au);

// An AV1 temporal unit (its OBUs, without temporal delimiter) in the form of
// RTMP frames: a temporal delimiter, then the OBUs, each with its size.
// Errors: the bitstream writer's.
[[nodiscard]] common::Result<common::SharedBytes> EncodeAV1(const std::vector<common::SharedBytes>& tu);

// The AVC decoder configuration record of an SPS and a PPS. Errors: the SPS
// parser's.
[[nodiscard]] common::Result<pelkora::mp4::AvcC> MakeAvcC(common::ByteView sps, common::ByteView pps);

}  // namespace marvoth
