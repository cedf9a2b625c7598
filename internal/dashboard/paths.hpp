// The configured paths as the dashboard's pages see them, and the checks
// and conversions of the operations that change them (the operations
// themselves are members of `Dashboard`, in paths.cpp).
//
//   for (const streamPath& p : configuredPaths(*snapshot)) ...   // sorted by name
//   if (auto st = checkLabel(label); !st) ...                    // at most 80 characters
//   auto patch = optionalPath({{"label", "Cam 1"}});             // the strict decoder's errors
//   auto key = generatePublishKey();                             // 24 characters
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "internal/defs/json.hpp"

namespace velm::conf {
struct AlwaysAvailableTrack;
struct Conf;
struct OptionalPath;
struct Path;
}  // namespace velm::conf

namespace re2 {
class RE2;
}  // namespace re2

namespace velm::dashboard {

// The longest label, in characters (code points).
inline constexpr size_t kMaxLabel = 80;
// A generated stream key: its length and its alphabet (no I, O, l, 0 or 1,
// which read alike).
inline constexpr size_t kPublishKeyLength = 24;
inline constexpr std::string_view kPublishKeyAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

// One configured path, from the resolved settings of the running
// configuration (stream key included: the pages show it to the operator).
struct streamPath {
  std::string Name;
  std::string Label;
  std::string Source;  // "edge" for an edge path, whose real source holds the edge password
  std::string PublishKey;
  bool Edge = false;
  std::string SRTBuffer;
  bool Placeholder = false;
  std::string PlaceholderTracks;
  bool Record = false;
  bool NDI = false;
  std::string NDIName;
  std::string NDIFormat;
  std::string NDIOfflineHold;
  std::string NDIAudioDelay;
  std::string NDIBackup;
  bool NDISlateOn = false;
  std::string NDISlateTitle;
  std::string NDISlateText;
  std::string NDIInput;
  std::string CaptureVideo;
  std::string CaptureAudio;
  std::string CaptureFormat;
  std::string MediaInput;  // the file name only
  std::string EncodeQuality;
  std::string EncodeCodec;
  std::string EncodeSize;
  std::string EncodeFPS;
  std::string Kind;
  std::string NDISlate;  // the slate picture's modification time, "custom" when unknown
  std::string ClusterPin;
  bool ClusterSpare = false;
  std::string NDIInputAudio;
  int64_t AudioOffsetMs = 0;
  std::string SoundOutput;
  int64_t SoundOutputDelayMs = 0;
  double SoundOutputGain = 0;
  bool SoundOutputMono = false;

  // Keys in field order; the inputs', encoding and cluster keys only when
  // set.
  [[nodiscard]] defs::JSON MarshalJSON() const;
};

// A duration as the pages show it: "0s", "500ms", "1m30s", "1h0m0s".
[[nodiscard]] std::string durationText(std::chrono::nanoseconds d);

// Whether a capture device is an SDI card (DeckLink, AJA, Magewell, ...),
// by a case-insensitive search of its name.
[[nodiscard]] const re2::RE2& sdiDeviceRe();

// The input of a path: "phone", "ndi", "media", "sdi", "camera", "audio",
// or "" for a path fed by publishers or a pulled source.
[[nodiscard]] std::string pathKind(std::string_view name, const conf::Path& p);

// "Opus 48000 Hz 2ch, H264": each track's codec, with its sample rate and
// channel count when it has a rate.
[[nodiscard]] std::string describeTracks(const std::vector<conf::AlwaysAvailableTrack>& tracks);

// Every entry of the configuration's "paths" section that has resolved
// settings, sorted by name in byte order, without regular-expression
// entries, "all", "all_others" and "multiview".
[[nodiscard]] std::vector<streamPath> configuredPaths(const conf::Conf& c);

// "the label can be at most 80 characters long" beyond 80 code points.
[[nodiscard]] common::Status checkLabel(std::string_view label);

// A values map as a path patch, through the configuration's strict decoder
// (`json: unknown field "x"`, type errors).
[[nodiscard]] common::Result<conf::OptionalPath> optionalPath(const nlohmann::json& values);

// A new stream key from the system's secure random source, every character
// equally likely: a byte above 227 (4 x 57 - 1) is thrown away.
[[nodiscard]] common::Result<std::string> generatePublishKey();
// The same from another source of bytes (tests).
[[nodiscard]] std::string generatePublishKey(const std::function<uint8_t()>& next_byte);

// The body of the page's requests: other keys are ignored, a value of the
// wrong type is refused with the JSON reader's message.
struct pathRequest {
  std::string name;
  std::string label;
  bool remove = false;
};
[[nodiscard]] common::Result<pathRequest> decodePathRequest(std::string_view body);

}  // namespace velm::dashboard
