// The external player (VLC, else FFplay) that an operator at this computer
// opens on a path, and the URLs under which this computer's own server
// serves a path, which the level meters and other pages read too. The
// handler of POST /api/openplayer is a member of `Dashboard` (player.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velm::conf {
struct Conf;
}  // namespace velm::conf

namespace velm::dashboard {

// A player found on this computer: its kind ("VLC", "ffplay") and program
// file; both empty when there is none.
struct playerFound {
  std::string Kind;
  std::string Path;
};

// "vlc", then "ffplay", on the search path; read from the disk on every
// call. (On Windows the VideoLAN folders of Program Files and the WinGet
// packages come after the search path.)
[[nodiscard]] playerFound externalPlayer();

// The URL of path `name` on this computer's own server over `proto`
// ("srt", "rtmp", "rtsp"): "srt://127.0.0.1:<port>?streamid=read:<name>",
// "rtmp://127.0.0.1:<port>/<name>", "rtsp://127.0.0.1:<port>/<name>", the
// port of the configured address (0 when it has none). Fails with "the SRT
// server is off", "the RTMP server is off" (also when it accepts only
// encrypted connections), "the RTSP server is off" (the same) or
// "unsupported protocol".
[[nodiscard]] common::Result<std::string> localURL(const conf::Conf& c, std::string_view proto, std::string_view name);

// The player's arguments after its program: the window title is
// "VELM Live - <name> (<proto>)".
[[nodiscard]] std::vector<std::string> playerArgs(std::string_view kind, std::string_view name, std::string_view proto,
                                                  const std::string& url);

}  // namespace velm::dashboard
