// The files of an update beside the program file, each named by the
// program's full path and a suffix:
//
//   <exe>.new.part   a download in progress (deleted when it fails)
//   <exe>.new        a verified download waiting to be installed
//   <exe>.old        the program replaced by the last swap: what a rollback
//                    puts back
//   <exe>.old-<ns>   an older ".old" that could not be deleted at a swap
//   <exe>.bad        the program a rollback took out
//
// A swap works while the program runs: the running file only moves to
// another name and is never written. These functions need no `Updater`: the
// supervisor calls `Rollback` itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velm::selfupdate {

inline constexpr std::string_view kNewSuffix = ".new";
inline constexpr std::string_view kPartSuffix = ".new.part";
inline constexpr std::string_view kOldSuffix = ".old";
inline constexpr std::string_view kBadSuffix = ".bad";

// The SHA-256 of a file as 64 lower-case hexadecimal digits; nothing when it
// cannot be read. Reads the whole file: call it off the runtime's threads.
[[nodiscard]] std::optional<std::string> FileSHA256(const std::string& path);

// Puts "<exe>.new" in the program's place when its SHA-256 equals `sha256`
// ("the downloaded update is missing or damaged: check again" otherwise),
// keeping the program as "<exe>.old". A failed move fails with "unable to
// replace the program: <reason>", after moving the program back when it had
// already moved. Hashes the file: call it off the runtime's threads.
[[nodiscard]] common::Status Swap(const std::string& exe, std::string_view sha256);

// Puts "<exe>.old" back in the program's place and keeps the program that
// failed as "<exe>.bad". Fails with the system's error when there is no
// ".old" file or a move fails.
[[nodiscard]] common::Status Rollback(const std::string& exe);

// Deletes "<exe>.old" and every "<exe>.old-*", errors ignored.
void RemoveOld(const std::string& exe);

}  // namespace velm::selfupdate
