// The second copy: every finished recording and every clip also lands in a
// folder of the operator's choice, typically on another disk or a NAS, so
// that one failed disk loses nothing.
//
// A pass (the dashboard's `recCopyOnce`, once a minute and after each change
// of the setting) lists the files that the copy folder lacks or holds with
// another size and copies them one at a time, each through "<name>.copying"
// that is flushed to the disk, given the source's modification time and
// renamed into place only when complete. A recording that the
// re-compression will still shrink waits for it; one it cannot shrink is
// copied as it is. Problems are reported once each, until they change or
// go away.
//
//   recCopyState state;                      // the dashboard's `recCopy_`
//   auto st = copyFileAtomic(src, dst);      // never a partial file under dst
//   auto folder = checkRecCopyFolder(sent, recordingsDir(*snapshot));   // the route's checks
//
// The copy folder holds "recordings/<the path below the recordings folder>"
// (or "recordings/<path name>/<file name>" for a file outside it) and
// "clips/<id>/clip.mp4" with "clip.json".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"
#include "internal/dashboard/rec_meta.hpp"
#include "internal/defs/json.hpp"

namespace velm::dashboard {

// The wait between passes (the first comes one period after the start), and
// the pause before a file whose copy failed is tried again.
inline constexpr std::chrono::seconds kRecCopyPeriod{60};
inline constexpr std::chrono::minutes kRecCopyRetry{30};
// The file of the folder's write test, and what it holds.
inline constexpr std::string_view kRecCopyTestFile = ".norix-write-test";
inline constexpr std::string_view kRecCopyTestText = "VELM Live";
// The suffix of a copy under way.
inline constexpr std::string_view kCopyingSuffix = ".copying";

// One file to copy.
struct recCopyJob {
  std::string src;
  std::string dst;
  int64_t size = 0;  // of the source when it was listed
};

// A recording's measured rate: the size it had then and its average bit
// rate (0 when the re-compression would never take it).
struct recCopyInfo {
  int64_t size = 0;
  double mbps = 0;
};

// What the recorder panel shows under "copy".
struct recCopyStatus {
  bool Enabled = false;
  std::string Folder;
  int Pending = 0;  // files still to copy
  int Waiting = 0;  // recordings of the last listing left for the re-compression
  int64_t Copied = 0;
  int64_t Bytes = 0;
  std::string Copying;  // the source being copied; empty between passes
  std::optional<recTime> Last;
  std::string Error;  // the problem last reported
  int Failed = 0;     // files that could not be copied in the last pass that went through its list
  std::optional<recTime> Checked;
  uint64_t FreeDest = 0;  // free bytes of the copy folder's disk; 0 when unknown

  // {"enabled","folder","pending","waiting","copied","bytes","copying",
  // "last"?,"error","failed","checked"?,"freeDest"}
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// The dashboard's state of the copy; in memory only. `mutex` is held only to
// read and change these fields, never across file work.
struct recCopyState {
  std::mutex mutex;
  bool running = false;  // a pass is under way
  std::map<std::string, recCopyInfo> mbps;
  std::map<std::string, common::SteadyTime> failed;  // source -> its last failed copy
  recCopyStatus status;
};

// Copies `src` to `dst` through "<dst>.copying": the missing folders of dst
// are made, the copy is flushed to the disk, given src's modification time
// and renamed over dst. On failure the temporary file is gone and dst is as
// it was. Errors: reading src's status ("stat %s: %s", of the kind
// platform::ErrNotExist when src is gone) or opening it, "mkdir %s: %s",
// platform::CopyInto's errors (the copy was stopped once `stop` is set),
// the rename's.
[[nodiscard]] common::Status copyFileAtomic(const std::string& src, const std::string& dst,
                                            const common::Signal* stop = nullptr);

// The body of POST /api/recorder/copy: {"enabled", "folder"}.
struct recCopyRequest {
  bool enabled = false;
  std::string folder;
};
[[nodiscard]] common::Result<recCopyRequest> decodeRecCopyRequest(std::string_view body);

// The folder a request turns the copy on with, checked and cleaned:
// "give the full path of a folder, ...", "the copy must be outside the
// recordings folder", "the folder %s doesn't exist or can't be reached",
// "VELM Live can't write in %s: %w". `recDir` is the absolute recordings
// folder. Reads and writes the disk.
[[nodiscard]] common::Result<std::string> checkRecCopyFolder(std::string_view folder, const std::string& recDir);

// Where a recording goes in the copy folder `folder`: below "recordings" at
// its place below `recDir`, or at "recordings/<path name>/<file name>" when
// it lies outside.
[[nodiscard]] std::string recCopyDest(const std::string& folder, const std::string& recDir, std::string_view path,
                                      const std::string& file);

}  // namespace velm::dashboard
