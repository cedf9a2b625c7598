// The media playlist: the segments (and low-latency parts) of one rendition.
//
//   Media m;
//   m.Version = 10;
//   m.TargetDuration = 2;
//   m.Segments.push_back({.Duration = 2s, .URI = "seg7.mp4"});
//   std::string text = *m.Marshal();
//
// Reading errors, in the program's words: those of the header and attribute
// lists (primitives.hpp), "unsupported HLS version (%d)", "invalid playlist
// type: %s", "TARGETDURATION not set", "no segments found", "duration is
// missing", the errors of each tag (tags.hpp) and of the number and date
// readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hlslib/playlist/playlist.hpp"
#include "hlslib/playlist/tags.hpp"

namespace sundrel::playlist {

// The highest "#EXT-X-VERSION" that readers accept.
inline constexpr int64_t MaxSupportedVersion = 10;

class Media final : public Playlist {
 public:
  Media() = default;
  Media(const Media&) = default;
  Media& operator=(const Media&) = default;

  int64_t Version = 0;
  bool IndependentSegments = false;
  std::optional<bool> AllowCache;
  int64_t TargetDuration = 0;  // seconds; required when reading
  std::optional<MediaServerControl> ServerControl;
  std::optional<MediaPartInf> PartInf;
  int64_t MediaSequence = 0;
  std::optional<int64_t> DiscontinuitySequence;
  std::optional<MediaPlaylistType> PlaylistType;
  std::optional<MediaMap> Map;
  std::optional<MultivariantStart> Start;
  std::optional<MediaSkip> Skip;
  std::vector<MediaSegment> Segments;
  // The parts after the last complete segment (of the segment in progress).
  std::vector<MediaPart> Parts;
  std::optional<MediaPreloadHint> PreloadHint;
  std::vector<MediaRenditionReport> RenditionReport;
  bool Endlist = false;

  [[nodiscard]] common::Result<std::string> Marshal() const override;
  [[nodiscard]] common::Status Unmarshal(common::ByteView text) override;

  // Appends the text to out (what Marshal returns).
  void MarshalTo(std::string& out) const;

  bool operator==(const Media&) const = default;
};

}  // namespace sundrel::playlist
