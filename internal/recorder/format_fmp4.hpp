// The fragmented-MP4 container format of a run.
//
// Each segment file is a complete fragmented MP4: an init (ftyp and moov,
// whose user data holds the recording info box with the run's stream id and
// the segment's number, start decode time and start absolute time) followed
// by parts (moof and mdat pairs). Every init and every part is marshalled in
// memory and written with one write, so a killed process leaves whole parts
// behind. Closing a segment patches the duration of its movie header.
//
// Each track holds one sample back until the next sample of the track gives
// its duration. Segments are cut at sync samples of video tracks (of any
// track before video was seen) once they last `SegmentDuration`; the new
// segment starts at the oldest sample held back within 1 s, so audio held
// back a little before a key frame still lands in the new segment.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/recorder/instance.hpp"
#include "medialib/formats/fmp4/part.hpp"
#include "medialib/formats/fmp4/sample.hpp"
#include "medialib/formats/mp4/codecs/codecs.hpp"

namespace velm::recorder {

class FormatFMP4;

// A sample of a track: the container's sample plus its decode timestamp
// (in the track's timescale) and absolute time.
struct FormatFMP4Sample {
  pelkora::fmp4::Sample sample;
  int64_t dts = 0;
  TimePoint ntp{};
};

class FormatFMP4Track {
 public:
  FormatFMP4Track(FormatFMP4& f, int id, uint32_t clock_rate, pelkora::mp4::codecs::Codec codec)
      : f(f), id(id), clockRate(clock_rate), codec(std::move(codec)) {}

  // Holds `s` back and writes the sample held before, when there was one.
  [[nodiscard]] common::Status Write(FormatFMP4Sample s);

  FormatFMP4& f;  // owner
  int id;
  uint32_t clockRate;
  // Sample-entry parameters; kept current by the track's callback and
  // copied into every init written.
  pelkora::mp4::codecs::Codec codec;
  std::optional<FormatFMP4Sample> nextSample;

 private:
  DriftCheck drift_;
};

class FormatFMP4Part {
 public:
  uint64_t maxPartSize = 0;
  std::chrono::nanoseconds segmentStartDTS{0};
  uint32_t number = 0;
  std::chrono::nanoseconds startDTS{0};
  // One entry per track with samples, in the order they appeared.
  std::vector<std::pair<const FormatFMP4Track*, pelkora::fmp4::PartTrack>> partTracks;
  uint64_t size = 0;
  std::chrono::nanoseconds endDTS{0};

  [[nodiscard]] common::Status Write(const FormatFMP4Track& track, const pelkora::fmp4::Sample& sample,
                                     std::chrono::nanoseconds dts);
};

class FormatFMP4Segment {
 public:
  FormatFMP4Segment(FormatFMP4& f, std::chrono::nanoseconds start_dts, TimePoint start_ntp, uint64_t number)
      : f(f), startDTS(start_dts), startNTP(start_ntp), number(number), endDTS(start_dts) {}

  [[nodiscard]] common::Status Write(const FormatFMP4Track& track, const pelkora::fmp4::Sample& sample,
                                     std::chrono::nanoseconds dts);
  // Flushes the current part, patches the duration, closes the file and
  // calls the completion hook; returns the first error.
  [[nodiscard]] common::Status Close();

  FormatFMP4& f;  // owner
  std::chrono::nanoseconds startDTS;
  TimePoint startNTP;
  uint64_t number;
  std::chrono::nanoseconds endDTS;

 private:
  [[nodiscard]] common::Status CloseCurPart();

  std::string path_;
  platform::PositionedFile fi_;
  uint64_t offset_ = 0;
  std::optional<FormatFMP4Part> curPart_;
  uint32_t nextPartNumber_ = 0;
};

class FormatFMP4 final : public Format {
 public:
  explicit FormatFMP4(RecorderInstance& ri) : ri(ri) {}
  ~FormatFMP4() override;

  [[nodiscard]] bool Initialize() override;
  void Close() override;

  // Adds a track with the next ID.
  FormatFMP4Track& AddTrack(uint32_t clock_rate, pelkora::mp4::codecs::Codec codec);

  RecorderInstance& ri;  // the run; not owned
  std::vector<std::unique_ptr<FormatFMP4Track>> tracks;
  bool hasVideo = false;
  std::unique_ptr<FormatFMP4Segment> currentSegment;
  uint64_t nextSegmentNumber = 0;
};

// The start of the segment after a cut: the oldest sample held back within
// 1 s of the newest one (on equal decode times, the later track's absolute
// time).
[[nodiscard]] std::pair<TimePoint, std::chrono::nanoseconds> NextSegmentStartingPos(
    const std::vector<std::unique_ptr<FormatFMP4Track>>& tracks);

// Writes an init with the tracks' current parameters and the recording
// info box; the bytes are built in memory and written with one write.
[[nodiscard]] common::Result<common::Bytes> MarshalInit(const FormatFMP4& f, uint64_t segment_number,
                                                        std::chrono::nanoseconds start_dts, TimePoint start_ntp);

// Patches the movie header duration of a segment file in place, in
// milliseconds. Errors: "ftyp box not found", "moov box not found", the
// file's errors.
[[nodiscard]] common::Status WriteDuration(platform::PositionedFile& f, std::chrono::nanoseconds d);

// The width and height of a JPEG image from its baseline start of frame.
[[nodiscard]] common::Result<std::pair<int, int>> JPEGExtractSize(common::ByteView image);

// The callbacks of every recorded kind (one per track), or none for a
// format that is not recorded.
[[nodiscard]] stream::OnDataFunc NewFMP4TrackCallback(FormatFMP4& f, size_t media_pos, size_t format_pos,
                                                      const std::shared_ptr<rivelka::format::Format>& format);

}  // namespace velm::recorder
