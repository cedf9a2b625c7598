// The tags of media playlists (RFC 8216 section 4.3 and the low-latency tags
// of its second edition) and the start tag that both kinds of playlist share,
// one record each.
//
// `Unmarshal` takes the text after the tag's colon (an attribute list for
// most) and fills a fresh record; `Marshal` appends the whole line, tag and
// line feed included, to `out`. Writing never checks the record: values are
// written as they are, and keeping quotes and line feeds out of quoted values
// is the caller's task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "hlslib/playlist/date_time.hpp"

namespace sundrel::playlist {

// "METHOD" of "#EXT-X-KEY": "NONE", "AES-128" or "SAMPLE-AES" (empty when the
// tag had no METHOD).
using MediaKeyMethod = std::string;
inline constexpr std::string_view MediaKeyMethodNone = "NONE";
inline constexpr std::string_view MediaKeyMethodAES128 = "AES-128";
inline constexpr std::string_view MediaKeyMethodSampleAES = "SAMPLE-AES";

// "#EXT-X-PLAYLIST-TYPE": "EVENT" or "VOD".
using MediaPlaylistType = std::string;
inline constexpr std::string_view MediaPlaylistTypeEvent = "EVENT";
inline constexpr std::string_view MediaPlaylistTypeVOD = "VOD";

// "#EXT-X-KEY": how the segments that follow are encrypted. Only the
// description is carried; nothing here encrypts or decrypts.
struct MediaKey {
  MediaKeyMethod Method;
  std::string URI;
  std::string IV;
  std::string KeyFormat;
  std::string KeyFormatVersions;

  // Errors: "invalid method: %s", "URI is required for method %s", and those
  // of the attribute list.
  [[nodiscard]] common::Status Unmarshal(std::string_view value);
  void Marshal(std::string& out) const;

  // True when other is this very record, false when it is absent, else true
  // when all five fields are equal.
  [[nodiscard]] bool Equal(const MediaKey* other) const;

  friend bool operator==(const MediaKey&, const MediaKey&) = default;
};

// "#EXT-X-MAP": the initialization section of the segments.
struct MediaMap {
  std::string URI;
  std::optional<uint64_t> ByteRangeLength;
  std::optional<uint64_t> ByteRangeStart;

  // Errors: "URI not found", and those of the byte range.
  [[nodiscard]] common::Status Unmarshal(std::string_view value);
  void Marshal(std::string& out) const;

  friend bool operator==(const MediaMap&, const MediaMap&) = default;
};

// "#EXT-X-PART": a partial segment.
struct MediaPart {
  std::chrono::nanoseconds Duration{0};
  std::string URI;
  bool Independent = false;
  std::optional<uint64_t> ByteRangeLength;
  std::optional<uint64_t> ByteRangeStart;
  bool Gap = false;

  // Errors: "DURATION missing", "URI missing".
  [[nodiscard]] common::Status Unmarshal(std::string_view value);
  void Marshal(std::string& out) const;

  friend bool operator==(const MediaPart&, const MediaPart&) = default;
};

// "#EXT-X-PART-INF".
struct MediaPartInf {
  std::chrono::nanoseconds PartTarget{0};

  // Errors: "PART-TARGET missing".
  [[nodiscard]] common::Status Unmarshal(std::string_view value);
  void Marshal(std::string& out) const;

  friend bool operator==(const MediaPartInf&, const MediaPartInf&) = default;
};

// "#EXT-X-SERVER-CONTROL".
struct MediaServerControl {
  bool CanBlockReload = false;
  std::optional<std::chrono::nanoseconds> PartHoldBack;
  std::optional<std::chrono::nanoseconds> CanSkipUntil;

  [[nodiscard]] common::Status Unmarshal(std::string_view value);
  void Marshal(std::string& out) const;

  friend bool operator==(const MediaServerControl&, const MediaServerControl&) = default;
};

// "#EXT-X-SKIP" of a playlist delta update.
struct MediaSkip {
  int64_t SkippedSegments = 0;

  // Errors: "SKIPPED-SEGMENTS missing".
  [[nodiscard]] common::Status Unmarshal(std::string_view value);
  void Marshal(std::string& out) const;

  friend bool operator==(const MediaSkip&, const MediaSkip&) = default;
};

// "#EXT-X-PRELOAD-HINT" of type PART.
struct MediaPreloadHint {
  std::string URI;
  uint64_t ByteRangeStart = 0;
  std::optional<uint64_t> ByteRangeLength;

  // Errors: "unsupported type: %s", "TYPE is missing", "URI is missing".
  [[nodiscard]] common::Status Unmarshal(std::string_view value);
  void Marshal(std::string& out) const;

  friend bool operator==(const MediaPreloadHint&, const MediaPreloadHint&) = default;
};

// "#EXT-X-RENDITION-REPORT".
struct MediaRenditionReport {
  std::string URI;
  int64_t LastMSN = 0;
  std::optional<int64_t> LastPart;

  // Errors: "URI is missing", "LAST-MSN is missing".
  [[nodiscard]] common::Status Unmarshal(std::string_view value);
  void Marshal(std::string& out) const;

  friend bool operator==(const MediaRenditionReport&, const MediaRenditionReport&) = default;
};

// "#EXT-X-START", in media and multivariant playlists alike.
struct MultivariantStart {
  std::chrono::nanoseconds TimeOffset{0};  // may be negative, never 0

  // Errors: "TIME-OFFSET missing".
  [[nodiscard]] common::Status Unmarshal(std::string_view value);
  void Marshal(std::string& out) const;

  friend bool operator==(const MultivariantStart&, const MultivariantStart&) = default;
};

// A complete segment: its "#EXTINF" and URI line, with the tags that apply to
// it alone and the parts it is made of.
struct MediaSegment {
  std::chrono::nanoseconds Duration{0};  // never 0
  std::string Title;
  std::string URI;
  bool Discontinuity = false;
  bool Gap = false;
  std::optional<Time> DateTime;
  std::optional<int64_t> Bitrate;
  // The key in force for this segment. Shared: every segment after a key tag
  // points to the same record.
  std::shared_ptr<const MediaKey> Key;
  std::optional<uint64_t> ByteRangeLength;
  std::optional<uint64_t> ByteRangeStart;
  std::vector<MediaPart> Parts;

  // Checked when the segment's URI line is read: "duration is missing".
  [[nodiscard]] common::Status Validate() const;
  // The segment's own lines (the key line is the playlist's concern).
  void Marshal(std::string& out) const;

  // Keys compare by value.
  friend bool operator==(const MediaSegment& a, const MediaSegment& b);
};

}  // namespace sundrel::playlist
