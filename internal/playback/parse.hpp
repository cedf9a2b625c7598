// Recorded segments understood and joined: each segment's tracks and
// duration (read once and kept in a process-wide cache while the file stays
// as it was), many segments read at once, and consecutive segments joined
// into spans.
//
//   auto entries = playback::parseAndConcatenate(path_conf.RecordFormat, segments);
//   for (auto& e : *entries) list(e.Start, e.Duration);
//
// The functions block on file reads; call them where blocking is allowed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/local_time.hpp"
#include "internal/conf/words.hpp"
#include "internal/playback/segment_fmp4.hpp"
#include "internal/recordstore/segment.hpp"
#include "platform/file.hpp"

namespace velm::playback {

struct ParsedSegment {
  common::LocalTime start;
  std::shared_ptr<const pelkora::fmp4::Init> init;  // shared with the cache, never changed
  Duration duration{0};

  [[nodiscard]] std::chrono::system_clock::time_point end() const {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(
        detail::satAdd(std::chrono::duration_cast<std::chrono::nanoseconds>(start.Time.time_since_epoch()).count(),
                       duration.count())));
  }
};

// A joined run of segments.
struct ListEntry {
  common::LocalTime Start;
  std::chrono::nanoseconds Duration{0};
  std::string URL;  // filled by the playback server
};

// The cache holds at most this many entries; the store after that empties
// it first.
inline constexpr size_t parsedCacheMaxEntries = 20000;

// The most segments read at the same time by parseSegments.
inline constexpr size_t parseSegmentsMaxWorkers = 8;

// One segment, from the cache when the file's size and modification time
// are those cached. Errors: "stat %s: %s" and the readers' (nothing cached).
[[nodiscard]] common::Result<ParsedSegment> parseSegment(const recordstore::Segment& seg);

// The result of one stat of a segment's file (platform::Stamp): its size and
// modification time, or the stat's error.
using SegmentStamp = common::Result<platform::FileStamp>;

// Every segment: the list has the input's order and no entry where reading
// failed; the error is the last failure in order of completion. Cached
// segments are taken at once; the others are read by a bounded pool of
// threads (none when every segment is cached), so a caller with many
// folders to read gathers them into one call.
struct ParsedSegments {
  std::vector<std::optional<ParsedSegment>> segments;
  std::optional<common::Error> err;
};
[[nodiscard]] ParsedSegments parseSegments(const std::vector<recordstore::Segment>& segs);
// The same with each file's stamp already taken by the caller (stamps[i]
// for segs[i]; the two have the same length): no file is stat'ed again.
[[nodiscard]] ParsedSegments parseSegments(const std::vector<recordstore::Segment>& segs,
                                           const std::vector<SegmentStamp>& stamps);

// Joins consecutive segments that continue each other into entries.
[[nodiscard]] std::vector<ListEntry> concatenateSegments(const std::vector<ParsedSegment>& segs);

// For "fmp4": reads and joins, failing when any segment fails. Other
// formats: "MPEG-TS format is not supported yet".
[[nodiscard]] common::Result<std::vector<ListEntry>> parseAndConcatenate(const conf::RecordFormat& format,
                                                                         const std::vector<recordstore::Segment>& segs);
// The same for the segments of a path that may be recording now: its newest
// segment is then the one being written, which does not read until its
// header and first fragment are whole (a moment at every segment's start),
// and is left out instead of failing the whole list. A failure of any
// other segment fails it as above.
[[nodiscard]] common::Result<std::vector<ListEntry>> parseAndConcatenateRecording(
    const conf::RecordFormat& format, const std::vector<recordstore::Segment>& segs);

namespace detail {
// The number of cached entries (tests), and emptying the cache.
[[nodiscard]] size_t parsedCacheSize();
void parsedCacheClear();
// Stores an entry as parseSegment does (tests of the cache's bound).
void parsedCacheStore(const std::string& path, int64_t size, int64_t mtimeNs, const ParsedSegment& p);
}  // namespace detail

}  // namespace velm::playback
