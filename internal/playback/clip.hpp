// Time ranges of recordings as files: one contiguous run of a path's
// segments muxed from a start time for a duration (what "/get" serves), clips
// that close the gaps between recording runs, the recorded spans of a path
// and the duration and video codec of one segment.
//
//   playback::MuxerMP4 m(&out);
//   auto ok = playback::seekAndMux(conf.RecordFormat, segments, start, 10s, m);
//
//   auto [length, err] = playback::WriteMP4ClipLen(out, conf, "cam1", start, 30s);
//
// The functions block on file reads; call them where blocking is allowed.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/io.hpp"
#include "common/local_time.hpp"
#include "internal/conf/path.hpp"
#include "internal/playback/muxer.hpp"
#include "internal/playback/parse.hpp"
#include "internal/playback/segment_fmp4.hpp"
#include "internal/recordstore/segment.hpp"

namespace velm::playback {

using TimePoint = std::chrono::system_clock::time_point;

// One contiguous stretch of recording.
struct Span {
  common::LocalTime Start;
  std::chrono::nanoseconds Duration{0};
};

// Muxes the run that begins with the first segment, from start for
// duration; stops at the first segment that does not continue the one
// before. Errors: "MPEG-TS format is not supported yet", the readers',
// the muxer's (ErrNoSegmentsFound when the range held nothing).
[[nodiscard]] common::Status seekAndMux(const conf::RecordFormat& format, const std::vector<recordstore::Segment>& segs,
                                        TimePoint start, Duration duration, Muxer& m);

// A progressive MP4 clip of the path from start for duration, the gaps
// between recording runs left out; a change of tracks ends the clip there.
// Gives the clip's length with the error, if any.
[[nodiscard]] std::pair<Duration, common::Status> WriteMP4ClipLen(common::Writer& w, const conf::Path& pathConf,
                                                                  const std::string& pathName, TimePoint start,
                                                                  Duration duration);

// The recorded spans of a path; unreadable segments are left out.
[[nodiscard]] common::Result<std::vector<Span>> RecordedSpans(const conf::Path& pathConf, const std::string& pathName);
// The same over the path's segments as FindSegments gave them without
// bounds, for a caller that has listed them already.
[[nodiscard]] std::vector<Span> SpansOf(const std::vector<recordstore::Segment>& found);
// The same over such segments already read (parseSegments); those that
// could not be read are left out.
[[nodiscard]] std::vector<Span> SpansOf(std::span<const std::optional<ParsedSegment>> parsed);

struct SegmentDetails {
  Duration duration{0};
  std::string videoCodec;  // "H264", "H265" or empty
};

// The duration of one segment file and its first H.264 or H.265 track.
[[nodiscard]] common::Result<SegmentDetails> SegmentInfo(const std::string& fpath);

}  // namespace velm::playback
