// A recording session as one ZIP archive, written as it is made: each fMP4
// part cut straight into a stored entry (its CRC-32 and sizes in a data
// descriptor after it), MPEG-TS files and clips copied whole, then
// "markers.txt".
//
//   serviceZipJob job{snapshot, info, names, clipFiles, now};
//   auto r = writeServiceZip(sink, job);   // sink: the bridge to the response
//   if (r.Failure) ...                      // the archive is incomplete: abort the transfer
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/io.hpp"
#include "internal/dashboard/rec_services.hpp"

namespace velm::conf {
struct Conf;
}  // namespace velm::conf

namespace velm::dashboard {

// Everything one archive needs, gathered before it is written.
struct serviceZipJob {
  std::shared_ptr<const conf::Conf> Conf;  // the snapshot the listing used
  serviceInfo Service;
  std::vector<std::string> Names;      // per source: its name in the archive (take title or label, made safe)
  std::vector<std::string> ClipFiles;  // per clip: its "clip.mp4"
  recTimePoint Now;                    // the time of "markers.txt"
};

struct serviceZipResult {
  // The sink refused bytes: the receiver has gone. Nothing more was made.
  bool ClientGone = false;
  // A part or file that was recorded but could not be added ("<path or
  // entry>: <error>"): the archive stops there, unclosed, and must not be
  // taken for complete.
  std::optional<std::string> Failure;
};

// Writes the whole archive to `sink`, central directory included, unless
// the receiver went away or an entry failed. Recordings that are gone
// (nothing recorded in a part, a file removed meanwhile) are left out.
// Blocks on file reads.
[[nodiscard]] serviceZipResult writeServiceZip(common::Writer& sink, const serviceZipJob& job);

}  // namespace velm::dashboard
