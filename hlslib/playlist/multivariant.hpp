// The multivariant playlist: the variant streams of a presentation and its
// alternative renditions.
//
//   Multivariant m;
//   m.Version = 10;
//   m.IndependentSegments = true;
//   m.Variants.push_back({.Bandwidth = 1200000, .Codecs = {"avc1.64001f", "mp4a.40.2"},
//                         .URI = "video1_stream.m3u8", .Audio = "audio"});
//   std::string text = *m.Marshal();
//
// Reading errors: those of the header, attribute lists and numbers
// (primitives.hpp) and of the start tag, "unsupported HLS version (%d)",
// "invalid variant: %w", "invalid rendition: %w", "no variants found".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hlslib/playlist/playlist.hpp"
#include "hlslib/playlist/tags.hpp"

namespace sundrel::playlist {

// "TYPE" of "#EXT-X-MEDIA".
using MultivariantRenditionType = std::string;
inline constexpr std::string_view MultivariantRenditionTypeAudio = "AUDIO";
inline constexpr std::string_view MultivariantRenditionTypeVideo = "VIDEO";
inline constexpr std::string_view MultivariantRenditionTypeSubtitles = "SUBTITLES";
inline constexpr std::string_view MultivariantRenditionTypeClosedCaptions = "CLOSED-CAPTIONS";

// "#EXT-X-STREAM-INF" and the URI line after it.
struct MultivariantVariant {
  int64_t Bandwidth = 0;  // bits per second
  std::vector<std::string> Codecs;
  std::string URI;
  std::optional<int64_t> AverageBandwidth;
  std::string Resolution;  // "WIDTHxHEIGHT", never parsed
  std::optional<double> FrameRate;
  std::string Video;
  std::string Audio;
  std::string Subtitles;
  std::string ClosedCaptions;

  // Reads the attributes of the tag and the URI line. Errors: "invalid URI:
  // %s" (an empty line or one beginning with "#"), and those of the
  // attribute list and numbers.
  [[nodiscard]] common::Status Unmarshal(std::string_view attributes, std::string_view uri_line);
  // Both lines.
  void Marshal(std::string& out) const;

  friend bool operator==(const MultivariantVariant&, const MultivariantVariant&) = default;
};

// "#EXT-X-MEDIA".
struct MultivariantRendition {
  MultivariantRenditionType Type;
  std::string GroupID;
  std::string Name;
  std::string Language;
  bool Autoselect = false;
  bool Default = false;
  bool Forced = false;
  std::optional<std::string> Channels;  // present whenever the attribute is, even empty
  std::optional<std::string> URI;
  std::optional<std::string> InStreamID;

  // Errors: "invalid type: %s", "missing type", "GROUP-ID missing", "URI is
  // required for type SUBTITLES", "URI is forbidden for type CLOSED-CAPTIONS",
  // "missing INSTREAM-ID", "INSTREAM-ID is forbidden for type %s", "CHANNELS
  // is forbidden for type %s".
  [[nodiscard]] common::Status Unmarshal(std::string_view attributes);
  void Marshal(std::string& out) const;

  friend bool operator==(const MultivariantRendition&, const MultivariantRendition&) = default;
};

class Multivariant final : public Playlist {
 public:
  Multivariant() = default;
  Multivariant(const Multivariant&) = default;
  Multivariant& operator=(const Multivariant&) = default;

  int64_t Version = 0;
  bool IndependentSegments = false;
  std::optional<MultivariantStart> Start;
  std::vector<MultivariantVariant> Variants;  // at least one when read
  std::vector<MultivariantRendition> Renditions;

  [[nodiscard]] common::Result<std::string> Marshal() const override;
  [[nodiscard]] common::Status Unmarshal(common::ByteView text) override;

  bool operator==(const Multivariant&) const = default;
};

}  // namespace sundrel::playlist
