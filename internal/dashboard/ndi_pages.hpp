// The NDI controls of the dashboard: the NDI status card and its runtime
// check, the loopback test, a path's NDI output settings, the NDI sources
// on the network and an NDI source as the feed of a path (the handlers are
// members of `Dashboard`, in ndi_pages.cpp). What they share with tests:
//
//   parseDurationSetting("2000");           // "2s": a bare number counts milliseconds
//   auto r = decodeNDIRequest(body);         // {"name": "cam", "enabled": true, ...}
//   auto change = ndiChange(*r, configured);  // live map, file map and change texts
//   auto kept = dropOwnOutputs(sources, own);
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace velm::conf {
struct Conf;
}  // namespace velm::conf

namespace velm::dashboard {

// The limit of a listing of NDI sources by the worker.
inline constexpr std::chrono::seconds kNDISourcesLimit{15};
// The longest slate title or message, in bytes.
inline constexpr size_t kMaxNDISlateText = 200;

// A duration setting of the NDI output as the operator types it: trimmed,
// a bare number counting milliseconds ("500" is half a second, "1.5" is
// 1.5 ms), then read as a configuration duration ("1d2h", "-0.2s"). The
// canonical text ("0s", "1.5ms", "2s", "1m30s", "24h0m0s"), or "empty
// duration", "invalid duration '%s'" (the text with "ms" added when it was
// added). No range is checked.
[[nodiscard]] common::Result<std::string> parseDurationSetting(std::string_view text);

// Whether the name is one of the configured paths of the pages (none
// without a configuration).
[[nodiscard]] bool isConfiguredPath(const conf::Conf* c, std::string_view name);

// The body of POST /api/streampaths/ndi: an absent or null key is left
// untouched; other keys are ignored; a value of the wrong type is refused
// with the JSON reader's message.
struct ndiRequest {
  std::string name;
  std::optional<bool> enabled;
  std::optional<std::string> format;
  std::optional<std::string> offlineHold;
  std::optional<std::string> audioDelay;
  std::optional<std::string> backup;
  std::optional<bool> slateOn;
  std::optional<std::string> slateTitle;
  std::optional<std::string> slateText;
};
[[nodiscard]] common::Result<ndiRequest> decodeNDIRequest(std::string_view body);

// A change of path settings: what the running configuration receives, what
// goes into the path's entry of the file (null removes the key, so that a
// default is never written) and the change texts for the log.
struct pathSettingsChange {
  nlohmann::json live = nlohmann::json::object();
  nlohmann::json file = nlohmann::json::object();
  std::vector<std::string> texts;
};

// The change of a path's NDI output, key by key in a fixed order; the
// first refused key fails the whole change ("invalid NDI format ...",
// "empty duration", "the backup path '%s' is not configured", "the NDI
// slate title must be shorter than 200 characters", ...). `configured`
// tells whether a name is a configured path.
[[nodiscard]] common::Result<pathSettingsChange> ndiChange(const ndiRequest& r,
                                                           const std::function<bool(std::string_view)>& configured);

// The worker's answer to a listing of sources: its "sources" (null is
// none) and its "error"; the JSON reader's message for other output.
struct ndiSourcesResult {
  std::vector<std::string> sources;
  std::string error;
};
[[nodiscard]] common::Result<ndiSourcesResult> decodeNDISources(std::string_view output);

// The arguments after the program of a listing of NDI sources: "ndi-worker
// --sources --wait 3s", then the runtime, groups and discovery server of
// the configuration when they are set.
[[nodiscard]] std::vector<std::string> ndiSourcesArgs(const conf::Conf& c);

// The NDI names of the paths of this computer that send NDI.
[[nodiscard]] std::set<std::string> ownNDIOutputs(const conf::Conf& c);

// The sources without this computer's own outputs: a name "COMPUTER (name)"
// whose part in parentheses is in `own` is left out, whatever computer
// stands in front; a name without " (" stays. The order is kept.
[[nodiscard]] std::vector<std::string> dropOwnOutputs(std::vector<std::string> sources,
                                                      const std::set<std::string>& own);

}  // namespace velm::dashboard
