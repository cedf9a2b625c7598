/*
 * Finds the playlist kind from the first deciding tag, then has a fresh record of that kind read
 * the same text from its start.
 */
#include "hlslib/playlist/playlist.hpp"

#include "hlslib/playlist/media.hpp"
#include "hlslib/playlist/multivariant.hpp"

namespace sundrel::playlist {

common::Result<std::unique_ptr<Playlist>> FindType(common::ByteView bytes) {
  std::string_view text = common::AsString(bytes);
  // Only lines ended by a line feed are looked at.
  while (true) {
    const size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return common::Fail("EOF");
    const std::string_view line = text.substr(0, lf);
    if (line.starts_with("#EXT-X-STREAM-INF:")) return std::unique_ptr<Playlist>(std::make_unique<Multivariant>());
    if (line.starts_with("#EXTINF:")) return std::unique_ptr<Playlist>(std::make_unique<Media>());
    text.remove_prefix(lf + 1);
  }
}

common::Result<std::unique_ptr<Playlist>> Unmarshal(common::ByteView bytes) {
  auto pl = FindType(bytes);
  if (!pl) return pl;
  // FindType does not check the header, so a text holding only "#EXTINF:2," and a line feed is
  // taken for media and fails here.
  if (auto ok = (*pl)->Unmarshal(bytes); !ok) return common::Fail(ok.error());
  return pl;
}

}  // namespace sundrel::playlist
