// Reading recorded fMP4 segments: the initialisation part and duration of a
// segment, the duration of a segment whose recording was cut off, whether a
// segment continues the one before it, and the samples of a time range
// handed to a muxer.
//
// A recorded segment is ftyp, moov (whose first child is mvhd, timescale
// 1000, and whose user data holds the recording info box), then fragments:
// a moof holding mfhd and one traf per track (tfhd, tfdt, trun, in that
// order), followed by its mdat. Files of other writers with that layout
// (ffmpeg's "frag_keyframe+empty_moov+default_base_moof") read the same way.
//
//   auto f = playback::SegmentFile::Open(seg.Fpath);
//   auto h = playback::segmentFMP4ReadHeader(**f);     // tracks, duration
//   auto elapsed = playback::segmentFMP4MuxParts(**f, offset, duration, h->init->Tracks, muxer);
//
// Only box headers are read while seeking over payloads; every size is
// checked against the file before anything is allocated for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "platform/positioned_file.hpp"
#include "internal/recordstore/rlxi.hpp"
#include "medialib/formats/fmp4/init.hpp"
#include "medialib/formats/mp4/io.hpp"

namespace velm::playback {

using Duration = std::chrono::nanoseconds;

class Muxer;

// A segment opened for reading: a seekable source for the box readers and
// reads at chosen offsets for sample payloads, which do not move the
// source's position. Also made over bytes in memory (tests, fuzzing).
class SegmentFile final : public pelkora::mp4::ReadSeeker, public std::enable_shared_from_this<SegmentFile> {
 public:
  // "open %s: %s", "stat %s: %s".
  [[nodiscard]] static common::Result<std::shared_ptr<SegmentFile>> Open(const std::string& path);
  [[nodiscard]] static std::shared_ptr<SegmentFile> FromBytes(common::SharedBytes bytes);

  common::Result<size_t> Read(std::span<uint8_t> p) override;
  common::Result<int64_t> Seek(int64_t offset, int whence) override;

  // Exactly size bytes at offset; "partial read" when the file holds fewer
  // (nothing is allocated then).
  [[nodiscard]] common::Result<common::SharedBytes> ReadAt(int64_t offset, uint32_t size);
  [[nodiscard]] int64_t Size() const { return size_; }

 private:
  [[nodiscard]] common::Result<size_t> ReadAtInto(std::span<uint8_t> p, int64_t offset);

  platform::PositionedFile file_;
  common::SharedBytes bytes_;
  bool in_memory_ = false;
  int64_t size_ = 0;
  int64_t pos_ = 0;
};

struct SegmentHeader {
  std::shared_ptr<const pelkora::fmp4::Init> init;  // never changed once read
  Duration duration{0};                             // from the movie header; 0 while recording
};

// The initialisation part and the movie header's duration. Errors: "ftyp
// box not found", "moov box not found", "invalid box size", "box exceeds
// the file", "invalid timescale", read errors and those of the
// initialisation part's reader.
[[nodiscard]] common::Result<SegmentHeader> segmentFMP4ReadHeader(SegmentFile& f);

// The duration of a segment from its last complete fragment: the latest
// end of a track run in it. Errors: those of the header, "no moof boxes
// found", "mfhd box not found", "tfhd box not found", "invalid tfhd box: %w",
// "invalid track ID: %v", "tfdt box not found", "invalid tfdt box: %w",
// "trun box not found", "invalid trun box: %w", "unexpected box %x".
[[nodiscard]] common::Result<Duration> segmentFMP4ReadDurationFromParts(SegmentFile& f,
                                                                        const pelkora::fmp4::Init& init);

// Same number of tracks, and at each position the same ID, timescale and
// kind of codec (parameters are not compared).
[[nodiscard]] bool segmentFMP4TracksAreEqual(const std::vector<pelkora::fmp4::InitTrack>& a,
                                             const std::vector<pelkora::fmp4::InitTrack>& b);

// The recording info box of an initialisation part, if it has one.
[[nodiscard]] const recordstore::Rlxi* segmentFMP4Rlxi(const pelkora::fmp4::Init& init);

// Whether the current segment continues the previous one: with info boxes
// on both, the same run and the next number; without any, the same tracks
// and a start within 1 s of the previous end; with one only, never.
[[nodiscard]] bool segmentFMP4CanBeConcatenated(const pelkora::fmp4::Init& prevInit,
                                                std::chrono::system_clock::time_point prevEnd,
                                                const pelkora::fmp4::Init& curInit,
                                                std::chrono::system_clock::time_point curStart);

// Hands the samples of the segment to the muxer, placed at startOffset
// (the segment's start relative to the start of the output), until
// duration; gives how far into the segment's own timeline samples were
// handed over. Fragments that do not lie wholly in the file are not read.
// Errors: "invalid track ID: %v", box and read errors, the muxer's.
[[nodiscard]] common::Result<Duration> segmentFMP4MuxParts(SegmentFile& f, Duration startOffset, Duration duration,
                                                           const std::vector<pelkora::fmp4::InitTrack>& tracks,
                                                           Muxer& m);

namespace detail {
// v ticks of timescale ts in nanoseconds, and back, in 64-bit integers
// (saturated at the ends of the range, as are the sums below: times come
// from files).
[[nodiscard]] int64_t satAdd(int64_t a, int64_t b);
[[nodiscard]] int64_t satSub(int64_t a, int64_t b);
[[nodiscard]] int64_t ticksToNs(int64_t v, int64_t ts);
[[nodiscard]] int64_t nsToTicks(int64_t ns, int64_t ts);
}  // namespace detail

}  // namespace velm::playback
