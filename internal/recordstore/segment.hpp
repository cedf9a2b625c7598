// Finding recorded segments on disk.
//
// Every reader of recordings (playback, control API, record cleaner, the
// recordings library) finds segment files here; nothing is cached, every
// call reads the disk:
//
//   auto segs = recordstore::FindSegments(path_conf, "cam1", start, std::nullopt);
//   if (!segs && segs.error().Is(recordstore::ErrNoSegmentsFound)) ... // 404
//
// A file is a segment when its whole path matches the path's record pattern
// (Path::Decode); other files, such as the working files of a conversion
// ("<segment>.mp4.compressing"), are ignored.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/local_time.hpp"
#include "internal/conf/path.hpp"

namespace velm::recordstore {

inline constexpr common::ErrorKind ErrNoSegmentsFound{"no recording segments found"};
// The cause of FindSegments' error when the path's folder does not exist
// (nothing was recorded there yet); the error's own text names the folder.
inline constexpr common::ErrorKind ErrFolderMissing{"no such file or directory"};

struct Segment {
  std::string Fpath;  // absolute
  common::LocalTime Start;
};

using TimePoint = std::chrono::system_clock::time_point;

// The record pattern of a path entry: "recordPath" plus ".ts" for the
// record format "mpegts" and ".mp4" otherwise.
[[nodiscard]] std::string RecordPattern(const conf::Path& path_conf);

// The segments of one path, sorted by start. Only those that start at or
// before `end`, when given. With a `start` at or after the first segment's
// start, the list begins at the last segment that starts at or before it
// (which may have ended before it: durations are not known here). Fails
// with "invalid path name: %w (%s)", the walk's error (a folder that does not
// exist, whose cause is ErrFolderMissing, or one that cannot be read) or
// ErrNoSegmentsFound. The texts of the walk's errors name the folder.
[[nodiscard]] common::Result<std::vector<Segment>> FindSegments(const conf::Path& path_conf,
                                                                std::string_view path_name,
                                                                std::optional<TimePoint> start,
                                                                std::optional<TimePoint> end);

// The names of the paths that have at least one segment, in byte order:
// each plain entry whose folder holds a segment, and for a regular-expression
// entry each valid name that its expression matches among the segments
// under its folder. Never fails: a folder that cannot be walked counts what
// was found.
[[nodiscard]] std::vector<std::string> FindAllPathsWithSegments(const conf::PathMap& path_confs);

// The absolute folder that holds every segment of a path (the part of its
// record pattern before the first placeholder): what FindSegments walks,
// and what the file names in its errors, and in those of reading the
// segments it found, begin with.
[[nodiscard]] std::string SegmentsFolder(const conf::Path& path_conf, std::string_view path_name);

namespace detail {
// The absolute form of a path, cleaned lexically ("." and ".." segments,
// repeated separators), against the working directory.
[[nodiscard]] std::string Absolute(std::string_view path);
}  // namespace detail

}  // namespace velm::recordstore
