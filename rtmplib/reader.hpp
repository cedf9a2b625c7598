// The track reader: a publishing peer's messages become tracks and timed
// frames.
//
// `Initialize` reads until the tracks are known (2 seconds of media time),
// keeping every message it read; then `Read` replays those and goes on
// reading, handing each frame to the callback registered for its track:
//
//   Reader r;
//   r.Conn = &server_conn;
//   co_await r.Initialize();
//   for (auto& t : r.Tracks()) {
//     if (std::holds_alternative<codecs::H264>(t->Codec)) r.OnDataH264(t, on_h264);
//     ...
//   }
//   while (true) if (auto ok = co_await r.Read(); !ok) break;
//
// Tracks are found from the media messages (classic headers, enhanced
// sequence starts and frames, multitrack wrappers), not from "onMetaData".
// Video and audio tracks each have ids 0 to 255; a track is identified by its
// reference. Byte lists handed to callbacks are slices of the received
// bodies (shared, not copied), except AV1 OBUs and 16-bit LPCM, whose bytes
// the reader rewrites. Times are nanoseconds on the publisher's clock. One
// task: callbacks run inside Read.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtmplib/codecs/codecs.hpp"
#include "rtmplib/conn.hpp"

namespace marvoth {

struct Track {
  codecs::Codec Codec;
};
using TrackRef = std::shared_ptr<Track>;

using Duration = std::chrono::nanoseconds;
using OnDataH26xFunc = std::function<common::Status(Duration pts, Duration dts, std::vector<common::SharedBytes> au)>;
using OnDataAV1Func = std::function<common::Status(Duration pts, std::vector<common::Bytes> obus)>;
using OnDataBytesFunc = std::function<common::Status(Duration pts, common::SharedBytes data)>;
using OnDataVP9Func = OnDataBytesFunc;
using OnDataOpusFunc = OnDataBytesFunc;
using OnDataFLACFunc = OnDataBytesFunc;
using OnDataMPEG4AudioFunc = OnDataBytesFunc;
using OnDataMPEG1AudioFunc = OnDataBytesFunc;
using OnDataAC3Func = OnDataBytesFunc;
using OnDataG711Func = OnDataBytesFunc;
using OnDataLPCMFunc = OnDataBytesFunc;

// Limits of discovery: recorded messages and their bytes, and media time.
inline constexpr size_t maxRecordedSize = 5000;
inline constexpr size_t maxRecordedBytes = 32 * 1024 * 1024;
inline constexpr Duration analyzePeriod = std::chrono::seconds(2);
// Limits of an H.264 access unit merged from held SEI units.
inline constexpr size_t maxH264NALUs = 50;
inline constexpr size_t maxH264AccessUnitSize = 8388608;

// The connection of the track reader: records what it reads until Rewind,
// then replays it before reading on.
class rewindableConn : public Conn {
 public:
  explicit rewindableConn(marvoth::Conn& c) : conn_(c) {}

  [[nodiscard]] uint64_t BytesReceived() const override { return conn_.BytesReceived(); }
  [[nodiscard]] uint64_t BytesSent() const override { return conn_.BytesSent(); }
  // Before the rewind: fails with "max recorded size exceeded" past 5,000
  // messages or 32 MiB of recorded bytes.
  common::Task<common::Result<message::Message>> Read() override;
  common::Task<common::Status> Write(message::Message m) override { return conn_.Write(std::move(m)); }
  common::Status Queue(message::Message m) override { return conn_.Queue(std::move(m)); }
  common::Status Queue(std::shared_ptr<const rawmessage::Prepared> p) override { return conn_.Queue(std::move(p)); }
  common::Task<common::Status> Flush() override { return conn_.Flush(); }
  void Rewind() { rewinded_ = true; }

 private:
  marvoth::Conn& conn_;
  std::deque<message::Message> entries_;
  size_t recordedBytes_ = 0;
  bool rewinded_ = false;
};

class Reader {
 public:
  // Set by the owner before Initialize; it must outlive the reader.
  marvoth::Conn* Conn = nullptr;

  // Accepts a pending server action, then discovers the tracks. Errors:
  // "no tracks found", "video track %d not configured", "audio track %d not
  // configured", "video track %d already setupped", "audio track %d already
  // setupped", "sequence start not received", "AudioExSequenceStart FourCC
  // and AudioExCodedFrames are different", "invalid Opus frame", "invalid
  // AC-3 frame", "invalid AC-3 frame: %w", "invalid AV1 configuration: %w",
  // "max recorded size exceeded", and the connection's.
  common::Task<common::Status> Initialize();

  // Video tracks by ascending id, then audio tracks by ascending id.
  [[nodiscard]] std::vector<TrackRef> Tracks() const;

  // Registrations, one per track, before the first Read; a second one for
  // the same track replaces the first. A track the reader does not hold gets
  // id 255.
  void OnDataH264(const TrackRef& t, OnDataH26xFunc cb);
  void OnDataH265(const TrackRef& t, OnDataH26xFunc cb);
  void OnDataAV1(const TrackRef& t, OnDataAV1Func cb);
  void OnDataVP9(const TrackRef& t, OnDataVP9Func cb);
  void OnDataOpus(const TrackRef& t, OnDataOpusFunc cb);
  void OnDataFLAC(const TrackRef& t, OnDataFLACFunc cb);
  void OnDataMPEG4Audio(const TrackRef& t, OnDataMPEG4AudioFunc cb);
  void OnDataMPEG1Audio(const TrackRef& t, OnDataMPEG1AudioFunc cb);
  void OnDataAC3(const TrackRef& t, OnDataAC3Func cb);
  void OnDataG711(const TrackRef& t, OnDataG711Func cb);
  void OnDataLPCM(const TrackRef& t, OnDataLPCMFunc cb);

  // Reads one message (the recorded ones first) and hands it to its track's
  // callback; a message of a track without a registration is dropped. On a
  // read error the held H.264 SEI units are delivered first. Errors: the
  // connection's, the callback's, "received a packet for video|audio track
  // %d, but track is not set up", "unable to decode AVCC: %w", "unable to
  // decode bitstream: %w", "H264 NALU count (%d) exceeds maximum allowed
  // (%d)", "H264 access unit size (%d) is too big, maximum is %d".
  common::Task<common::Status> Read();

 private:
  using Handler = std::function<common::Status(const message::Message&)>;

  common::Status discover(const message::Message& m, bool& timed, bool& skipEnd);
  common::Status setupVideo(uint8_t id, const message::VideoExSequenceStart& s);
  common::Status setupAudio(uint8_t id, const message::AudioExCodedFrames& f);
  common::Status startAudio(uint8_t id, const message::AudioExSequenceStart& s);
  uint8_t videoID(const TrackRef& t) const;
  uint8_t audioID(const TrackRef& t) const;
  common::Status dispatch(const message::Message& m);

  std::unique_ptr<rewindableConn> rconn_;
  std::map<uint8_t, TrackRef> videoTracks_;  // a null entry: announced, no track yet
  std::map<uint8_t, TrackRef> audioTracks_;
  std::map<uint8_t, message::AudioExSequenceStart> audioStarts_;
  std::map<uint8_t, Handler> onVideoData_;
  std::map<uint8_t, std::function<common::Status()>> onVideoDataFinalizer_;
  std::map<uint8_t, Handler> onAudioData_;
};

}  // namespace marvoth
