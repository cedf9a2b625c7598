// What the HLS server serves besides playlists and media, compiled in: the
// player page of every folder and the browser player script "hls.min.js"
// it loads (hls.js, third_party/hlsjs).
#pragma once

#include <string_view>

namespace velm::servers::hls {

// web/hls/index.html.
[[nodiscard]] std::string_view PlayerPage();
// third_party/hlsjs/hls.min.js.
[[nodiscard]] std::string_view PlayerScript();

}  // namespace velm::servers::hls
