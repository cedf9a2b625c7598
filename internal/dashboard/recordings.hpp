// The recordings list: per configured path its record settings, its files
// and its takes.
//
// A take is one recording as the operator sees it: the recorded pieces of a
// path joined while they are less than 30 minutes apart and no STOP cut
// lies between them. Takes are worked out on every request from the files
// on disk, the spans the playback reader finds in them, the path's STOP
// cuts and, for kept flags and titles, the recording metadata.
//
//   auto items = listRecordings(*snapshot, meta, now);   // one per configured path
//   auto takes = recordingTakes(pc, "cam1", files, sizes, pc.Record, cuts, now);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/dashboard/rec_meta.hpp"
#include "internal/defs/json.hpp"

namespace velm::conf {
struct Conf;
struct Path;
}  // namespace velm::conf

namespace velm::recordstore {
struct Segment;
}  // namespace velm::recordstore

namespace velm::playback {
struct Span;
}  // namespace velm::playback

namespace velm::dashboard {

// A silence this long or longer between pieces starts a new take.
inline constexpr std::chrono::minutes kTakeGap{30};
// A gap longer than this inside a take counts as a break.
inline constexpr std::chrono::seconds kTakeBreak{2};
// The slack with which a file is taken as part of a span or a take.
inline constexpr std::chrono::seconds kTakeSlack{1};

// One recorded file.
struct recordingSegment {
  recTime Start;        // the start the file name gives
  double Duration = 0;  // seconds to the next file's start; 0 for the newest
  int64_t Size = 0;     // bytes; 0 when unreadable

  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// One take.
struct recordingTake {
  recTime Start;
  recTime End;          // end of the last recorded piece
  double Recorded = 0;  // seconds actually recorded
  int64_t Breaks = 0;   // interruptions longer than 2 s
  int64_t Size = 0;     // bytes of its files
  bool Live = false;
  bool Kept = false;
  std::string KeptBy;          // "recording", "service" or ""
  std::vector<recTime> Files;  // start times of its files, oldest first
  std::string Title;           // left out of the JSON when empty

  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// One path on the recordings page.
struct pathRecordings {
  std::string Name;
  std::string Label;
  bool Record = false;
  std::string DeleteAfter;
  std::string SegmentLen;
  std::string Format;
  std::string SRTBuffer;
  std::vector<recordingSegment> Segments;  // newest first
  std::vector<recordingTake> Takes;        // newest first
  int64_t TotalSize = 0;

  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// The takes of a path, newest first, with Kept, KeptBy and Title not set.
// `files` are the path's files sorted by start, `sizes` their sizes in the
// same order, `recording` the path's "record" setting, `cuts` its STOP cuts.
// The spans come from the playback reader for fMP4 recordings; with MPEG-TS,
// or when they cannot be read, every file is a piece of its own.
[[nodiscard]] std::vector<recordingTake> recordingTakes(const conf::Path& pc, const std::string& name,
                                                        const std::vector<recordstore::Segment>& files,
                                                        const std::vector<int64_t>& sizes, bool recording,
                                                        const std::vector<recTime>& cuts, recTimePoint now);

// The rule of recordingTakes over given spans (none: the spans could not be
// had, or the format is not fMP4).
[[nodiscard]] std::vector<recordingTake> takesOf(const conf::Path& pc,
                                                 const std::optional<std::vector<playback::Span>>& spans,
                                                 const std::vector<recordstore::Segment>& files,
                                                 const std::vector<int64_t>& sizes, bool recording,
                                                 const std::vector<recTime>& cuts, recTimePoint now);

// One entry per configured path, in the order of configuredPaths. A path
// whose files cannot be listed has no files and no takes. Reads the disk.
[[nodiscard]] std::vector<pathRecordings> listRecordings(const conf::Conf& c, const recMeta& m, recTimePoint now);

}  // namespace velm::dashboard
