// The player grid: 1, 4 or 9 external player windows (VLC, else FFplay)
// tiled edge to edge over a screen of this computer, one stream path per
// tile, each started again once its path is back after its player ended.
// The routes and tile tasks are members of `Dashboard` (playergrid.cpp);
// here are the pure parts: the tiles' rectangles, the players' command
// lines and the URL they read.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/sync.hpp"
#include "internal/defs/json.hpp"
#include "platform/screens.hpp"

namespace velm::conf {
struct Conf;
}  // namespace velm::conf

namespace velm::dashboard {

using screenRect = platform::ScreenRect;

// {"x", "y", "w", "h", "primary"}, "primary" left out when false.
[[nodiscard]] defs::JSON screenRectJSON(const screenRect& r);

// The n x n tiles of screen `s`, row by row, left to right: tile (r, c)
// spans S.W*c/n to S.W*(c+1)/n across and S.H*r/n to S.H*(r+1)/n down
// (integer division), offset by the screen's corner, so that the tiles
// touch and the remainders fall to the later ones. None for n < 1.
[[nodiscard]] std::vector<screenRect> gridRects(const screenRect& s, int n);

// The player's arguments after its program, for kind "VLC" or "ffplay":
// no sound, the least buffering, no window decoration, exit at the end of
// the stream, the window's title and place (VLC gets no size: its window is
// sized once it appears).
[[nodiscard]] std::vector<std::string> gridArgs(std::string_view kind, const std::string& url, const std::string& title,
                                                const screenRect& r);

// The URL of path `name` on this computer's own servers: RTSP, else SRT,
// else RTMP, with that protocol's word. Fails with "the RTSP, SRT and RTMP
// servers are off: %w" and the RTSP server's error.
struct gridSource {
  std::string url;
  std::string proto;
};
[[nodiscard]] common::Result<gridSource> gridURL(const conf::Conf& c, std::string_view name);

// The decoded body of an open request.
struct gridOpenRequest {
  std::vector<std::string> tiles;
  int screen = 0;
};
[[nodiscard]] common::Result<gridOpenRequest> decodeGridOpen(std::string_view body);

// Checks the tile names of an open request: the number of columns (1, 2
// or 3), or "the layout must have 1, 4 or 9 tiles", "invalid path name:
// %w", "choose the streams of the tiles first".
[[nodiscard]] common::Result<int> gridColumns(const std::vector<std::string>& tiles);

// One running tile.
struct gridTile {
  std::string name;
  screenRect rect;
  // Stops the tile's task, which kills its player.
  common::Signal cancel;
};

// The grid of one dashboard: the tiles in tile order, none at an empty
// position.
struct playerGridState {
  std::mutex mutex;
  std::vector<std::shared_ptr<gridTile>> tiles;
};

}  // namespace velm::dashboard
