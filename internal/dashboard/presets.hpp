// Presets: named snapshots of how the server is reached from outside (the
// home address, the listen addresses, the VPS tunnel, the web app's route)
// with the list of configured paths. User presets live in
// "velmlive-presets.json" beside the configuration file; two built-in
// presets are offered unless a user preset of the same name hides them.
//
//   auto list = loadPresets(presetsFile);          // user presets and built-ins, sorted
//   if (auto st = checkPresetName(name); !st) ...  // 1 to 60 characters
//   list->push_back(capture);
//   auto st = savePresets(presetsFile, *list);     // user presets only, 0600
//   defs::JSON row = presetSummary(list->front());
//
// A preset keeps each setting as the JSON text it was read as, so numbers
// and texts go back into the configuration exactly as they were captured.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/local_time.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/defs/json.hpp"

namespace velm::conf {
struct Conf;
}  // namespace velm::conf

namespace velm::dashboard {

// The file of the user presets, in the folder of the configuration file.
inline constexpr std::string_view kPresetsFileName = "velmlive-presets.json";
// The longest preset name, in characters (code points).
inline constexpr size_t kMaxPresetName = 60;
// The most presets, the built-ins that are not hidden included.
inline constexpr size_t kMaxPresets = 50;

// The global settings that a preset captures and applies, in this order.
[[nodiscard]] const std::vector<std::string_view>& presetSettings();
[[nodiscard]] bool isPresetSetting(std::string_view key);

struct preset {
  std::string Name;
  common::LocalTime SavedAt;  // defs::ZeroTime() when unset
  std::string Route;          // "home", "vps", "lan" or empty
  // Setting key to the value's JSON text as it was read.
  std::map<std::string, std::string> Settings;
  // The configured paths at save time; none when the record had no list (or
  // null), which is not the same as an empty list.
  std::optional<std::vector<streamPath>> Paths;
  bool Builtin = false;  // never written

  // The record as a JSON text: indented by two spaces per level starting at
  // `depth` levels, or compact when `indent` is false. `withToken` false
  // leaves "tunnelToken" out of the settings.
  [[nodiscard]] std::string Text(bool indent, int depth = 0, bool withToken = true) const;
};

// Reads one preset record from a JSON text that the reader has accepted
// (`value` is that text parsed). Other keys are ignored; a value of the
// wrong type fails with the JSON reader's message.
[[nodiscard]] common::Result<preset> decodePreset(std::string_view text, const defs::JSON& value);

// The presets of a text of the presets file ({"presets": [...]}), as they
// were written (Builtin as the caller sets it).
[[nodiscard]] common::Result<std::vector<preset>> decodePresetsFile(std::string_view text);

// The built-in presets, parsed anew from the program's own text: "PORT
// FORWARDING" and "VELM SERVER", with the build's service host as the
// tunnel server, without paths.
[[nodiscard]] std::vector<preset> builtinPresets();

// The user presets with each built-in whose name no user preset has
// (letter case aside), sorted by lower-cased name.
[[nodiscard]] std::vector<preset> withBuiltins(std::vector<preset> user);

// The presets of the file, built-ins merged in; the built-ins alone when
// the file does not exist. A file that does not read as presets fails with
// "velmlive-presets.json is corrupted: <reason>".
[[nodiscard]] common::Result<std::vector<preset>> loadPresets(const std::string& file);

// Writes the user presets of `list` (sorted by lower-cased name, two-space
// indentation, mode 0600) to `file` plus ".tmp" and moves it over `file`.
// A failed write leaves the previous file in place.
[[nodiscard]] common::Status savePresets(const std::string& file, const std::vector<preset>& list);

// "the preset needs a name", "the name can be at most 60 characters long".
[[nodiscard]] common::Status checkPresetName(std::string_view name);

// The running setup under a name and a route: the preset settings of the
// global configuration and its configured paths, saved now.
[[nodiscard]] preset currentPreset(const conf::Conf& c, std::string name, std::string route, common::LocalTime now);

// What the list, save and import answers show of a preset: "name",
// "savedAt", "route", "home", "vps", "paths", "hasTunnelToken", "builtin".
[[nodiscard]] defs::JSON presetSummary(const preset& p);

// The index of the preset of that name, letter case aside.
[[nodiscard]] std::optional<size_t> findPreset(const std::vector<preset>& list, std::string_view name);

// Whether a route is one the web app knows ("home", "vps", "lan").
[[nodiscard]] bool validPresetRoute(std::string_view route);

}  // namespace velm::dashboard
