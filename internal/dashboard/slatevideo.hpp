// Slate videos: short MP4 files made by ffmpeg from a still picture, with
// exactly the tracks of a live feed, that a path plays in a loop as its
// offline content while the feed is away (the reconnecting slate,
// placeholder.cpp).
//
//   auto f = slateFormatOf(path.Tracks2);        // H264 1280x720, AAC 44100 Hz 2ch
//   auto args = slateVideoArgs(*f, "cam-offline.png", "cam-offline-1766030000.mp4", "libx264");
//   auto tracks = placeholderTracks(path.Tracks2); // [{"codec":"H264"}, {"codec":"MPEG4Audio", ...}]
//
// The slate files of a path live in the folder "slates" beside the
// configuration file, under the path's base name B (slateBaseName):
// B-offline.png while a video is made, B-offline-N.mp4 (N the Unix time in
// seconds when it was made) and B-offline.json (the format of the last
// video).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "internal/defs/api_path.hpp"
#include "internal/defs/json.hpp"

namespace velm::dashboard {

// One track of a slate format.
struct slateTrack {
  std::string Codec;   // "H264", "H265", "AAC" or "Opus"
  int SampleRate = 0;  // audio only
  int Channels = 0;    // audio only
  friend bool operator==(const slateTrack&, const slateTrack&) = default;
};

struct slateFormat {
  std::vector<slateTrack> Tracks;  // in the feed's order
  int Width = 0;                   // even
  int Height = 0;                  // even
  friend bool operator==(const slateFormat&, const slateFormat&) = default;

  // "H264 1920x1080, AAC 48000 Hz 2ch": a fixed form, compared to notice a
  // change of format.
  [[nodiscard]] std::string describe() const;
  // {"tracks":[{"codec","sampleRate","channels"}],"width","height"}, the
  // audio keys left out when 0.
  [[nodiscard]] defs::JSON MarshalJSON() const;
  // The same back; fails on another shape.
  [[nodiscard]] static common::Result<slateFormat> UnmarshalJSON(std::string_view text);
};

// The format of a feed's tracks (the path API's track records): one H264
// or H265 video track, at most one AAC or Opus audio track, 16 to 8192
// pixels each way (an odd size lowered by one). Errors: "the feed contains
// a %s track", "the feed must contain one H264 or H265 video track", "the
// feed contains more than one audio track", "unknown size of the video".
[[nodiscard]] common::Result<slateFormat> slateFormatOf(const std::vector<defs::APIPathTrack>& tracks);

// The ffmpeg arguments that render `picture` into a 2 s video of the format
// at `output` with the video encoder `encoder`.
[[nodiscard]] std::vector<std::string> slateVideoArgs(const slateFormat& f, const std::string& picture,
                                                      const std::string& output, const std::string& encoder);

// The base name of a path's slate files: every character other than an
// ASCII letter, digit, "-" or "_" becomes one "_", and a name where one was
// replaced, or that ends in "-offline", gets "." and 8 hexadecimal digits
// of a hash of the exact name, so that no two paths share a file ("a_b",
// "a_b.3a8e75c1" for "a/b").
[[nodiscard]] std::string slateBaseName(std::string_view pathName);

// The always-available track settings that reproduce a feed's tracks, as
// the JSON list of the "alwaysAvailableTracks" setting. Errors: "the feed
// has no tracks", "the feed contains a %s track, that is not supported by
// the reconnecting slate", "LPCM audio with %d bits is not supported by
// the reconnecting slate".
[[nodiscard]] common::Result<nlohmann::json> placeholderTracks(const std::vector<defs::APIPathTrack>& tracks);

// The body of POST /api/streampaths/placeholder: other keys are ignored, a
// value of the wrong type is refused with the JSON reader's message.
struct placeholderRequest {
  std::string name;
  bool enabled = false;
};
[[nodiscard]] common::Result<placeholderRequest> decodePlaceholderRequest(std::string_view body);

}  // namespace velm::dashboard
