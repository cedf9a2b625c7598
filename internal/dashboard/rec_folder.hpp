// The recordings folder: where every path records (the fixed part of the
// default record path), its free space, the local drives, and moving future
// recordings elsewhere through the global setting `recordFolder`.
//
//   folderOf("./recordings/%path/%Y")        // "<working folder>/recordings"
//   fileRecordPath("velmlive.yml")           // pathDefaults.recordPath as written, or ""
//   auto g = checkRecFolder(" /srv/rec/ ");  // "/srv/rec"
//   if (auto st = prepareRecFolder(*g); !st) ...   // made, and written to
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "internal/defs/json.hpp"

namespace velm::dashboard {

// The folder that a new recordings folder holds, suggested on each drive.
inline constexpr std::string_view kRecFolderName = "VELM Live recordings";

// The absolute folder in which the files of a record path pattern are made:
// the pattern up to its first "%" (or "."), the folder part of that, made
// absolute against the working folder and cleaned. The cut prefix itself
// when the working folder cannot be had.
[[nodiscard]] std::string folderOf(std::string_view pattern);

// The value of `recordPath` under `pathDefaults` as written in the
// configuration file `file` (quotes taken off), or "" when there is none or
// the file cannot be read.
[[nodiscard]] std::string fileRecordPath(const std::string& file);
// The same over the file's text.
[[nodiscard]] std::string recordPathInText(std::string_view text);

// A folder the operator gave, trimmed: absolute by this host's rules and
// without "%", then cleaned. Fails with the page's messages. An empty text
// is the caller's (the default folder).
[[nodiscard]] common::Result<std::string> checkRecFolder(std::string_view folder);

// Whether one of the two cleaned absolute folders is the other or inside it.
[[nodiscard]] bool foldersNest(const std::string& a, const std::string& b);

// Makes the folder with its missing parents and writes and removes a test
// file in it: "the folder %s can't be made or reached: %w", "VELM Live
// can't write in %s: %w".
[[nodiscard]] common::Status prepareRecFolder(const std::string& folder);

// One local drive offered as a target.
struct recDrive {
  std::string Path;
  std::string Suggest;  // the root joined with kRecFolderName
  uint64_t Free = 0;
  uint64_t Total = 0;

  // {"path", "suggest", "free", "total"}
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// The body of a change: {"folder": text}.
[[nodiscard]] common::Result<std::string> decodeRecFolderRequest(std::string_view body);

}  // namespace velm::dashboard
