// Edits of the YAML configuration file in place.
//
// Every change the dashboard makes to the setup is applied to the running
// server first and then written into the configuration file, so that it
// survives a restart while the operator's comments, order and layout stay
// as written. The file is never parsed and written out whole: it is edited
// as a list of lines.
//
//   std::lock_guard lock(confFileMutex());
//   auto f = readPathsFile("velmlive.yml");      // the read error as it is
//   if (!f) return f.error();
//   if (auto st = f->setField("cam", "label", "Cam 1"); !st) return st;
//   return f->write();                           // temporary file, then a rename
//
// The paths editor knows these line shapes:
// - the section line: "paths:" at column 0, then nothing but blanks or a
//   comment;
// - an entry line: two blanks, the name (bare, 'single-quoted' as written,
//   or "double-quoted" with JSON escapes), optional blanks, a colon and the
//   rest of the line;
// - the entry's block: the lines below it that are blank or indented by at
//   least three blanks (blank lines at its end are not part of it);
// - the lines it writes: settings as four blanks, the key, ": " and the
//   value as JSON text; new entries as two blanks, the name as a JSON string,
//   ": " and the settings as one JSON object (keys sorted, compact).
// Whatever falls outside these shapes and would come out as a file that no
// longer loads is refused, and nothing is written: a "paths" key at column
// 0 with a value on its own line, entries not indented by two blanks,
// settings not indented by four, a setting whose value spans several lines,
// and a "~" or "null" entry followed by a comment. The settings writer
// likewise refuses a global key whose value spans several lines.
//
// Writing keeps the file's permission bits: a file the operator made
// readable by its owner only (it holds passwords and tokens) stays so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>  // the values of the editors are JSON values

#include "common/error.hpp"

namespace velm::dashboard {

// The settings of a path as the pages give them: setting key to a plain
// JSON value (keys come out sorted).
using valuesMap = nlohmann::json;

// The lock of every dashboard edit of the configuration file, held from the
// read of the file until the new file is in place.
[[nodiscard]] std::mutex& confFileMutex();

// Moves `from` over `to`; a failing move is tried again, up to `tries`
// times in all, `interval` apart (another program may hold the file open a
// moment). Fails with the last error, "rename <from> <to>: <reason>".
// Blocks the calling thread: not for a pool thread.
[[nodiscard]] common::Status Rename(const std::string& from, const std::string& to, int tries = 40,
                                    std::chrono::milliseconds interval = std::chrono::milliseconds(50));

// Writes `text` to a temporary file beside `path` (".<name>.tmp", with the
// permission bits of the file, 0644 when it has none yet) and moves it over
// the file with Rename. Errors of the write ("open %s: %s", "write %s: %s")
// or of the move are returned as they are; after a failed move the
// temporary file stays.
[[nodiscard]] common::Status writeConfFile(const std::string& path, std::string_view text);

// An entry line read: the decoded name and the rest of the line after the
// colon, both trimmed.
struct entryText {
  std::string name;
  std::string rest;
};

// The configuration file held for one edit of its "paths" section.
struct pathsFile {
  std::string path;
  // The text split at line feeds, carriage returns before them dropped: a
  // file that ends with a line break ends with an empty line.
  std::vector<std::string> lines;

  // The lines [start, end) that hold the section's entries. A file without
  // a section line gets one at its end (kept only when written). Fails with
  // "the 'paths' section can't be edited automatically" when a "paths" key
  // at column 0 holds a value on its own line.
  [[nodiscard]] common::Result<std::pair<size_t, size_t>> section();
  // The lines [first, end) of the entry of that name, its block included;
  // nothing when the section has no such entry.
  [[nodiscard]] common::Result<std::optional<std::pair<size_t, size_t>>> find(std::string_view name);
  // Reads an entry line; nothing for any other line.
  [[nodiscard]] static std::optional<entryText> entryName(std::string_view line);
  // The entry line of a new entry.
  [[nodiscard]] static std::string entryLine(std::string_view name, const valuesMap& values);

  // Adds the entry as the first of the section: "path '%s' is already in
  // the configuration file".
  [[nodiscard]] common::Status add(std::string_view name, const valuesMap& values);
  // Removes the entry line and its block: "path '%s' is not in the
  // configuration file".
  [[nodiscard]] common::Status remove(std::string_view name);
  // Sets one setting of the entry, or removes it when `value` is null:
  // "path '%s' is not in the configuration file", "the entry of path '%s'
  // can't be edited automatically".
  [[nodiscard]] common::Status setField(std::string_view name, std::string_view key, const nlohmann::json& value);
  // The lines joined by line feeds, through writeConfFile.
  [[nodiscard]] common::Status write() const;
};

// Reads the whole file; the read error as it is.
[[nodiscard]] common::Result<pathsFile> readPathsFile(const std::string& path);
// The same over a text already read.
[[nodiscard]] pathsFile pathsFileOf(std::string path, std::string_view text);

// Replaces or appends top-level settings: `values` maps a setting key to a
// raw JSON value, written compactly (mapping keys sorted) as "key: value".
// Every line that begins at column 0 with the key and a colon is replaced;
// without one, the line is appended. Other lines keep their line ends.
// Fails before writing on a value that is no JSON, and with "setting '%s'
// can't be edited automatically" when the key's value spans several lines.
// The caller holds confFileMutex.
[[nodiscard]] common::Status saveToFile(const std::string& path, const std::map<std::string, std::string>& values);

}  // namespace velm::dashboard
