// The presets store: the record, the file beside the configuration file,
// the built-in presets and what the pages show of a preset.
#include "internal/dashboard/presets.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/format.hpp"
#include "internal/conf/build_constants.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/dashboard/pathsfile.hpp"
#include "internal/dashboard/settings.hpp"
#include "platform/file.hpp"

namespace velm::dashboard {

namespace jw = conf::jsonwrapper;

namespace {

// The biggest presets file read: 50 presets with long path lists fit many
// times over.
constexpr size_t kMaxPresetsFile = 16 << 20;

// The time of the built-in presets.
constexpr std::string_view kBuiltinSavedAt = "2026-11-26T12:00:00+08:00";

// A text made of white space and one JSON value: the value alone.
std::string_view trimJSON(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A value as text, indented from `depth` levels on or compact. Line breaks
// in the indented text are the layout's own: strings escape theirs.
std::string valueText(const defs::JSON& v, bool indent, int depth) {
  if (!indent) return jw::Dump(v);
  std::string text = v.dump(2, ' ', false, defs::JSON::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += c;
    if (c == '\n') out.append(static_cast<size_t>(depth) * 2, ' ');
  }
  return out;
}

// A setting's stored text: a plain value exactly as it was read; a list or
// an object laid out like the rest of the file.
std::string rawText(const std::string& raw, bool indent, int depth) {
  const std::string_view t = trimJSON(raw);
  if (t.empty() || (t.front() != '[' && t.front() != '{')) return std::string(t);
  auto parsed = jw::Parse(t);
  if (!parsed) return std::string(t);
  return valueText(*parsed, indent, depth);
}

// Writes an object from its members' texts.
std::string objectText(const std::vector<std::pair<std::string, std::string>>& members, bool indent, int depth) {
  if (members.empty()) return "{}";
  const std::string inner = indent ? "\n" + std::string(static_cast<size_t>(depth + 1) * 2, ' ') : std::string();
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ",";
    out += inner;
    out += jw::Quote(members[i].first);
    out += indent ? ": " : ":";
    out += members[i].second;
  }
  if (indent) out += "\n" + std::string(static_cast<size_t>(depth) * 2, ' ');
  out += "}";
  return out;
}

template <typename T>
common::Status member(const defs::JSON& object, const char* key, std::string_view path, T& out) {
  const auto it = object.find(key);
  if (it == object.end()) return common::Ok();
  return jw::detail::DecodeAt(*it, out, jw::detail::KeyPath(path, key));
}

common::Result<streamPath> decodeStreamPath(const defs::JSON& v, std::string_view path) {
  streamPath s;
  if (v.is_null()) return s;
  if (!v.is_object()) return common::Fail(jw::detail::TypeError(v, path, "streamPath"));
  const std::pair<const char*, std::string*> texts[] = {
      {"name", &s.Name},
      {"label", &s.Label},
      {"source", &s.Source},
      {"publishKey", &s.PublishKey},
      {"srtBuffer", &s.SRTBuffer},
      {"placeholderTracks", &s.PlaceholderTracks},
      {"ndiName", &s.NDIName},
      {"ndiFormat", &s.NDIFormat},
      {"ndiOfflineHold", &s.NDIOfflineHold},
      {"ndiAudioDelay", &s.NDIAudioDelay},
      {"ndiBackup", &s.NDIBackup},
      {"ndiSlateTitle", &s.NDISlateTitle},
      {"ndiSlateText", &s.NDISlateText},
      {"ndiInput", &s.NDIInput},
      {"captureVideo", &s.CaptureVideo},
      {"captureAudio", &s.CaptureAudio},
      {"captureFormat", &s.CaptureFormat},
      {"mediaInput", &s.MediaInput},
      {"encodeQuality", &s.EncodeQuality},
      {"encodeCodec", &s.EncodeCodec},
      {"encodeSize", &s.EncodeSize},
      {"encodeFPS", &s.EncodeFPS},
      {"kind", &s.Kind},
      {"ndiSlate", &s.NDISlate},
      {"clusterPin", &s.ClusterPin},
      {"ndiInputAudio", &s.NDIInputAudio},
      {"soundOutput", &s.SoundOutput},
  };
  for (const auto& [key, field] : texts) {
    if (auto st = member(v, key, path, *field); !st) return common::Fail(st.error());
  }
  const std::pair<const char*, bool*> flags[] = {
      {"edge", &s.Edge},
      {"placeholder", &s.Placeholder},
      {"record", &s.Record},
      {"ndi", &s.NDI},
      {"ndiSlateOn", &s.NDISlateOn},
      {"clusterSpare", &s.ClusterSpare},
      {"soundOutputMono", &s.SoundOutputMono},
  };
  for (const auto& [key, field] : flags) {
    if (auto st = member(v, key, path, *field); !st) return common::Fail(st.error());
  }
  if (auto st = member(v, "audioOffsetMs", path, s.AudioOffsetMs); !st) return common::Fail(st.error());
  if (auto st = member(v, "soundOutputDelayMs", path, s.SoundOutputDelayMs); !st) return common::Fail(st.error());
  if (auto st = member(v, "soundOutputGain", path, s.SoundOutputGain); !st) return common::Fail(st.error());
  return s;
}

bool lessByLowerName(const preset& a, const preset& b) {
  return conf::unicode::ToLower(a.Name) < conf::unicode::ToLower(b.Name);
}

// A stored setting read as a text or a flag; anything else reads as empty
// or false.
std::string settingText(const preset& p, std::string_view key) {
  const auto it = p.Settings.find(std::string(key));
  if (it == p.Settings.end()) return {};
  auto v = jw::Parse(it->second);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool settingFlag(const preset& p, std::string_view key) {
  const auto it = p.Settings.find(std::string(key));
  if (it == p.Settings.end()) return false;
  auto v = jw::Parse(it->second);
  return v && v->is_boolean() && v->get<bool>();
}

}  // namespace

const std::vector<std::string_view>& presetSettings() {
  static const std::vector<std::string_view> keys = {
      "publicAddress",  "rtmpAddress",           "hlsAddress", "rtspAddress",         "webrtcAddress",
      "srtAddress",     "webrtcLocalTCPAddress", "tunnel",     "tunnelServerAddress", "tunnelServerPort",
      "tunnelProtocol", "tunnelServices",        "tunnelToken"};
  return keys;
}

bool isPresetSetting(std::string_view key) {
  const auto& keys = presetSettings();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

std::string preset::Text(bool indent, int depth, bool withToken) const {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const auto& [key, raw] : Settings) {
    if (!withToken && key == "tunnelToken") continue;
    settings.emplace_back(key, rawText(raw, indent, depth + 2));
  }
  std::vector<std::pair<std::string, std::string>> members;
  members.emplace_back("name", jw::Quote(Name));
  members.emplace_back("savedAt", jw::Dump(defs::TimeJSON(SavedAt)));
  if (!Route.empty()) members.emplace_back("route", jw::Quote(Route));
  members.emplace_back("settings", objectText(settings, indent, depth + 1));
  std::string paths = "null";
  if (Paths) {
    defs::JSON list = defs::JSON::array();
    for (const auto& s : *Paths) list.push_back(s.MarshalJSON());
    paths = valueText(list, indent, depth + 1);
  }
  members.emplace_back("paths", std::move(paths));
  return objectText(members, indent, depth);
}

common::Result<preset> decodePreset(std::string_view text, const defs::JSON& value) {
  preset p;
  if (value.is_null()) return p;
  if (!value.is_object()) return common::Fail(jw::detail::TypeError(value, "", "preset"));
  if (auto st = member(value, "name", "", p.Name); !st) return common::Fail(st.error());
  if (const auto it = value.find("savedAt"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return common::Fail(jw::detail::TypeError(*it, "savedAt", "time.Time"));
    const std::string t = it->get<std::string>();
    if (t != "0001-01-01T00:00:00Z") {
      auto parsed = common::ParseRFC3339(t);
      if (!parsed) return common::Fail(parsed.error());
      p.SavedAt = *parsed;
    }
  }
  if (auto st = member(value, "route", "", p.Route); !st) return common::Fail(st.error());
  if (const auto it = value.find("settings"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return common::Fail(jw::detail::TypeError(*it, "settings", "map[string]json.RawMessage"));
    std::optional<std::map<std::string, std::string_view>> raw;
    if (auto top = rawMembers(text); top && top->contains("settings")) raw = rawMembers(top->at("settings"));
    for (const auto& [key, v] : it->items()) {
      std::string stored = jw::Dump(v);
      if (raw) {
        if (const auto r = raw->find(key); r != raw->end()) stored = std::string(trimJSON(r->second));
      }
      p.Settings[key] = std::move(stored);
    }
  }
  if (const auto it = value.find("paths"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return common::Fail(jw::detail::TypeError(*it, "paths", "[]streamPath"));
    std::vector<streamPath> paths;
    for (size_t i = 0; i < it->size(); ++i) {
      auto s = decodeStreamPath((*it)[i], jw::detail::IndexPath("paths", i));
      if (!s) return common::Fail(s.error());
      paths.push_back(std::move(*s));
    }
    p.Paths = std::move(paths);
  }
  return p;
}

common::Result<std::vector<preset>> decodePresetsFile(std::string_view text) {
  auto value = jw::Parse(text);
  if (!value) return common::Fail(value.error());
  std::vector<preset> out;
  if (value->is_null()) return out;
  if (!value->is_object()) return common::Fail(jw::detail::TypeError(*value, "", "presetsFile"));
  const auto list = value->find("presets");
  if (list == value->end() || list->is_null()) return out;
  if (!list->is_array()) return common::Fail(jw::detail::TypeError(*list, "presets", "[]preset"));
  std::vector<std::string_view> raw;
  if (auto top = rawMembers(text); top && top->contains("presets")) {
    if (auto elems = rawElements(top->at("presets")); elems && elems->size() == list->size()) raw = std::move(*elems);
  }
  for (size_t i = 0; i < list->size(); ++i) {
    auto p = decodePreset(raw.empty() ? std::string_view() : raw[i], (*list)[i]);
    if (!p) return common::Fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

std::vector<preset> builtinPresets() {
  const std::string host = jw::Quote(conf::ServiceHost());
  const auto one = [&host](std::string_view name, std::string_view route, bool tunnel) {
    return common::Sprintf(
        R"({"name": "%s", "savedAt": "%s", "route": "%s", "settings": {"hlsAddress": ":8888", "publicAddress": "",)"
        R"( "rtmpAddress": ":1935", "rtspAddress": ":8554", "srtAddress": ":8890", "tunnel": %s,)"
        R"( "tunnelProtocol": "tcp", "tunnelServerAddress": %s, "tunnelServerPort": 7000,)"
        R"( "tunnelServices": ["rtsp", "rtmp", "hls", "webrtc", "srt", "moq"], "webrtcAddress": ":8889",)"
        R"( "webrtcLocalTCPAddress": ":8189"}})",
        name, kBuiltinSavedAt, route, tunnel ? "true" : "false", host);
  };
  const std::string text =
      "{\"presets\": [" + one("VELM SERVER", "vps", true) + ", " + one("PORT FORWARDING", "home", false) + "]}";
  auto list = decodePresetsFile(text);
  if (!list) return {};  // the program's own text always reads
  for (preset& p : *list) {
    p.Builtin = true;
    p.Settings.erase("tunnelToken");
  }
  return std::move(*list);
}

std::vector<preset> withBuiltins(std::vector<preset> user) {
  std::vector<preset> out = std::move(user);
  const size_t users = out.size();
  for (preset& b : builtinPresets()) {
    const auto hidden = std::any_of(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(users),
                                    [&b](const preset& u) { return conf::unicode::EqualFold(u.Name, b.Name); });
    if (!hidden) out.push_back(std::move(b));
  }
  std::stable_sort(out.begin(), out.end(), lessByLowerName);
  return out;
}

common::Result<std::vector<preset>> loadPresets(const std::string& file) {
  auto text = platform::ReadFile(file, kMaxPresetsFile);
  if (!text) {
    if (!platform::Exists(file)) return withBuiltins({});
    return common::Fail(text.error());
  }
  auto user = decodePresetsFile(*text);
  if (!user) return common::Fail(common::Errorf("%s is corrupted: %w", kPresetsFileName, user.error()));
  for (preset& p : *user) p.Builtin = false;
  return withBuiltins(std::move(*user));
}

common::Status savePresets(const std::string& file, const std::vector<preset>& list) {
  std::vector<const preset*> user;
  for (const preset& p : list) {
    if (!p.Builtin) user.push_back(&p);
  }
  std::stable_sort(user.begin(), user.end(), [](const preset* a, const preset* b) { return lessByLowerName(*a, *b); });
  std::string text = "{\n  \"presets\": [";
  for (size_t i = 0; i < user.size(); ++i) {
    text += i == 0 ? "\n    " : ",\n    ";
    text += user[i]->Text(true, 2);
  }
  text += user.empty() ? "]\n}" : "\n  ]\n}";
  const std::string tmp = file + ".tmp";
  if (auto st = platform::WriteFileModeSynced(tmp, text, 0600); !st) return st;
  return Rename(tmp, file);
}

common::Status checkPresetName(std::string_view name) {
  if (name.empty()) return common::Fail("the preset needs a name");
  if (conf::unicode::RuneCount(name) > kMaxPresetName) {
    return common::Fail(common::Sprintf("the name can be at most %d characters long", kMaxPresetName));
  }
  return common::Ok();
}

preset currentPreset(const conf::Conf& c, std::string name, std::string route, common::LocalTime now) {
  preset p;
  p.Name = std::move(name);
  p.Route = std::move(route);
  p.SavedAt = now;
  const defs::JSON global = c.Global().MarshalJSON();
  for (const std::string_view key : presetSettings()) {
    if (const auto it = global.find(key); it != global.end()) p.Settings[std::string(key)] = jw::Dump(*it);
  }
  p.Paths = configuredPaths(c);
  return p;
}

defs::JSON presetSummary(const preset& p) {
  defs::JSON j = defs::JSON::object();
  j["name"] = p.Name;
  j["savedAt"] = defs::TimeJSON(p.SavedAt);
  j["route"] = p.Route;
  j["home"] = settingText(p, "publicAddress");
  j["vps"] = settingFlag(p, "tunnel") ? settingText(p, "tunnelServerAddress") : std::string();
  j["paths"] = p.Paths ? p.Paths->size() : 0;
  j["hasTunnelToken"] = !settingText(p, "tunnelToken").empty();
  j["builtin"] = p.Builtin;
  return j;
}

std::optional<size_t> findPreset(const std::vector<preset>& list, std::string_view name) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (conf::unicode::EqualFold(list[i].Name, name)) return i;
  }
  return std::nullopt;
}

bool validPresetRoute(std::string_view route) { return route == "home" || route == "vps" || route == "lan"; }

}  // namespace velm::dashboard
