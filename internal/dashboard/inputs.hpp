// Input paths: a capture device, an NDI source, a sound device or a file of
// the media folder made a path, and the checks and conversions of the
// input routes (the routes themselves are members of `Dashboard`, in
// inputs.cpp; the upload in inputs_upload.cpp).
//
//   auto name = cleanMediaName("C:\\Videos\\intro clip.MP4");   // "intro clip.MP4"
//   auto add = decodeInputAdd(body);                           // the body's reader errors
//   auto plan = inputSettings(*add, mediaDir, exists);         // the path's settings, or the refusal
//   auto change = inputChange(path, *set);                     // both value sets of a change
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "internal/defs/json.hpp"

namespace velm::conf {
struct Path;
}  // namespace velm::conf

namespace velm::dashboard {

// The cluster node as the input routes use it (the seam until the cluster
// runs here): none without a cluster.
class inputClusterNode {
 public:
  virtual ~inputClusterNode() = default;
  // This computer's cluster identifier.
  [[nodiscard]] virtual std::string ID() = 0;
  // The name of the main computer; empty when there is none.
  [[nodiscard]] virtual std::string MainName() = 0;
  // Queues an "addPath" command with the settings for the active main
  // computer, which validates the name and adds the path. Success means
  // queued. "the cluster is off" without a role, "there's no main computer
  // right now" without a main computer.
  virtual common::Task<common::Status> QueueAddPath(std::string name, nlohmann::json settings) = 0;
};

// The largest file of the media folder: 50 GiB.
inline constexpr uint64_t kMaxMediaFile = 50ull << 30;
// The longest name of a media file, in bytes.
inline constexpr size_t kMaxMediaName = 200;
// How long a device or format listing of ffmpeg may run.
inline constexpr std::chrono::seconds kDeviceListLimit{10};

// The extensions of the media folder, lower case with the dot.
[[nodiscard]] const std::vector<std::string_view>& mediaExts();
// Whether the extension of `name` (from its last ".", lower-cased) is one.
[[nodiscard]] bool isMediaExt(std::string_view name);

// The name under which a file goes into the media folder: the last element
// of the given name (backslashes taken as separators, a drive dropped),
// with control characters and <>:"/\|?* each replaced by "_". Fails with
// "unsupported file: use a video file (mp4, mov, mkv, ts...)" for an
// empty name, ".", "..", more than 200 bytes or another extension.
[[nodiscard]] common::Result<std::string> cleanMediaName(std::string_view name);

// A device of the device list: "sdi" when its name matches sdiDeviceRe.
struct captureDevice {
  std::string Name;
  bool SDI = false;
  [[nodiscard]] defs::JSON MarshalJSON() const;
};
// The answer of the device list: both lists always (empty as []), and
// "error" when it is not empty.
[[nodiscard]] defs::JSON deviceListJSON(const std::vector<std::string>& video, const std::vector<std::string>& audio,
                                        std::string_view error);

// A duration text as the lip-sync setting takes it: an optional sign, then
// one or more decimal numbers (a fraction allowed) each with a unit ("ns",
// "us", "µs", "ms", "s", "m", "h"), or the single "0".
[[nodiscard]] bool isDurationText(std::string_view s);

// The body of an input add; every key optional.
struct inputAddRequest {
  std::string kind;
  std::string name;
  std::string label;
  std::string video;
  std::string audio;
  std::string format;
  std::string source;
  std::string file;
  bool record = false;
};
// Reads the body: not JSON, or a value of the wrong kind, fails with the
// reader's message.
[[nodiscard]] common::Result<inputAddRequest> decodeInputAdd(std::string_view body);

// A refused request: its status and message.
struct inputRefusal {
  int status = 400;
  common::Error error;
};

// What an add writes: the path's settings and how the log describes the
// input ("the device \"Cam\"").
struct inputPlan {
  nlohmann::json values = nlohmann::json::object();
  std::string description;
};

// The settings of a new input, by kind; the checks of the label, the
// devices, the capture format and the media file (`exists` tells whether
// a file of the media folder `mediaDir` is there). `record` is not yet in
// them (the caller adds it after the kind's checks, as the log and the
// cluster step expect the same settings).
[[nodiscard]] tl::expected<inputPlan, inputRefusal> inputSettings(
    const inputAddRequest& req, const std::string& mediaDir, const std::function<bool(const std::string&)>& exists);

// The body of an input change: the path and eight optional texts (absent:
// unchanged; empty: cleared).
struct inputSetRequest {
  std::string name;
  std::optional<std::string> format, audio, quality, codec, size, fps, ndiAudio, audioOffset;
};
[[nodiscard]] common::Result<inputSetRequest> decodeInputSet(std::string_view body);

// The two value sets of a change of the path `p` named `name`: the running
// configuration's (every given text as it is) and the file's (an empty
// text removes the key: null). Refusals with their messages.
struct inputValues {
  nlohmann::json live = nlohmann::json::object();
  nlohmann::json file = nlohmann::json::object();
};
[[nodiscard]] common::Result<inputValues> inputChange(const std::string& name, const conf::Path& p,
                                                      const inputSetRequest& req);

}  // namespace velm::dashboard
