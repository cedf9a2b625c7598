// Segment file names: the record pattern of a path and the start time of a
// segment, both ways.
//
// A pattern is the path setting "recordPath" plus the extension of the
// record format (".mp4", or ".ts" for "mpegts"), with tokens that stand for
// the path name and the parts of the start time:
//
//   "%path"  the path name          "%Y" year    "%m" month   "%d" day
//   "%H" hour   "%M" minute   "%S" second   "%f" microseconds (6 digits)
//   "%z" zone offset ("Z", "+0100", "-0330")   "%s" Unix seconds
//
//   recordstore::Path p{start, "cam1"};
//   auto file = p.Encode("./recordings/%path/%Y-%m-%d_%H-%M-%S-%f.mp4");
//   recordstore::Path back;
//   if (back.Decode(absolute_pattern, found_file)) use(back.Start);
//
// `Encode` and `Decode` are the only conversion between file names and
// start times: the recorder names its files with the one, every reader of
// recordings recognises them with the other.
#pragma once

#include <string>
#include <string_view>

#include "common/local_time.hpp"

namespace velm::recordstore {

// A decoded segment name.
struct Path {
  common::LocalTime Start;
  std::string Path;

  // The file path of a segment: every token of the pattern replaced, in the
  // order %path, %Y, %m, %d, %H, %M, %S, %f, %z, %s, each over the text made
  // so far. Calendar fields and the "%z" offset are those of `Start` in its
  // own offset. Never fails.
  [[nodiscard]] std::string Encode(std::string_view pattern) const;

  // True when the whole file path matches the pattern; fills `Start` and,
  // when the pattern holds "%path", `Path` (the shortest text that lets the
  // rest match). A token given twice takes its later value. Without "%z" the
  // fields are read in the local zone; "%s" above 0 decides alone (in the
  // local zone). False leaves the record as it was.
  [[nodiscard]] bool Decode(std::string_view pattern, std::string_view fpath);
};

// The fixed directory part of a pattern: its leading directory components
// (up to the first one holding "%"; the file name never counts), without the
// last separator. "./recordings/%path/x.mp4" gives "./recordings"; a pattern
// that begins with a token, has no separator, or whose only fixed part is
// the root, gives "".
[[nodiscard]] std::string CommonPath(std::string_view pattern);

}  // namespace velm::recordstore
