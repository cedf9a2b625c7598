// HLS playlists (RFC 8216 and its second edition's low-latency tags): the
// media playlist `Media` (media.hpp) and the multivariant playlist
// `Multivariant` (multivariant.hpp), both `Playlist`s.
//
// A server builds a record and writes it with Marshal; a client reads what a
// server sent with the package-level Unmarshal, which tells the two kinds
// apart, and looks at the record it gets:
//
//   auto pl = playlist::Unmarshal(body);
//   if (!pl) return pl.error();
//   if (auto* m = dynamic_cast<playlist::Media*>(pl->get())) ...
//
// Reading is one pass over the text; nothing is kept between calls. Reading
// does not limit the size of what it is given: callers bound what they
// download.
#pragma once

#include <memory>
#include <string>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace sundrel::playlist {

class Media;
class Multivariant;

// A playlist of either kind. Only Media and Multivariant are playlists.
class Playlist {
 public:
  virtual ~Playlist() = default;

  // The text of the playlist; never fails. The record is not checked.
  [[nodiscard]] virtual common::Result<std::string> Marshal() const = 0;
  // Fills the record from the text; the first error stops reading, and the
  // record, partly filled, is then not to be used.
  [[nodiscard]] virtual common::Status Unmarshal(common::ByteView text) = 0;

 protected:
  Playlist(const Playlist&) = default;
  Playlist& operator=(const Playlist&) = default;
  // Lets the records compare their fields with a defaulted ==.
  bool operator==(const Playlist&) const = default;

 private:
  friend class Media;
  friend class Multivariant;
  Playlist() = default;
};

// Reads a playlist of either kind: the first line beginning with
// "#EXT-X-STREAM-INF:" or "#EXTINF:" tells which. Fails with "EOF" when there
// is none, else with the error of reading that kind.
[[nodiscard]] common::Result<std::unique_ptr<Playlist>> Unmarshal(common::ByteView text);

// An empty playlist of the kind the text holds (see Unmarshal), or "EOF".
[[nodiscard]] common::Result<std::unique_ptr<Playlist>> FindType(common::ByteView text);

}  // namespace sundrel::playlist
