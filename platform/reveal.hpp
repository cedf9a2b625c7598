// Showing a file in the desktop's file manager, selected in a new window,
// or a folder.
//
//   auto st = platform::RevealFile("/srv/rec/cam/2026-03-01_10-00-00-000000.mp4");
//   auto st = platform::ShowFolder("/srv/velm/media");
//
// On Linux this is the ShowItems call of org.freedesktop.FileManager1 on
// the session bus (the bus of DBUS_SESSION_BUS_ADDRESS, else the user's
// own); the call returns once the file manager has taken the request, and
// what it then does is not seen.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velm::platform {

// How long the file manager may take to answer.
inline constexpr std::chrono::seconds kRevealTimeout{5};

// Shows the file at an absolute path. Fails with "unable to reach the
// session bus: %s" or "unable to show the file: %s" (the bus's message).
// Blocks up to kRevealTimeout: call it off the pool.
[[nodiscard]] common::Status RevealFile(const std::string& absolute_path);

// Opens a folder (an absolute path) in the desktop's file manager, without
// waiting for it: on Linux "xdg-open" with the folder as its one argument,
// started outside this server's process group. Fails with LookPath's error
// ("exec: \"xdg-open\": executable file not found in $PATH") or
// "fork/exec %s: %s". Blocks for the start only.
[[nodiscard]] common::Status ShowFolder(const std::string& absolute_path);

// The "file://" URI of an absolute path: every byte but the unreserved
// characters of RFC 3986 and "/" percent-encoded.
[[nodiscard]] std::string FileURI(std::string_view absolute_path);

}  // namespace velm::platform
