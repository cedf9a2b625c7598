// The settings page and the password form: the global settings the page
// shows (secrets redacted) and changes, live and, when asked, in the
// configuration file; and the change of the dashboard's own password,
// stored as an argon2id hash.
#include "internal/dashboard/settings.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/redact.hpp"
#include "internal/dashboard/dashboard.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

// The single list of what the page may see and change: onSettingsGet sends these keys and
// settingsChanges refuses others. dashboardPass is not among them, so it can't be changed through
// the settings route; onPassword handles it. Keep the array size equal to the number of names: a
// larger size would fill up with empty names, and an empty key would then count as listed.
constexpr std::array<std::string_view, 93> kEditable = {
    // Log and protocols.
    "logLevel", "rtsp", "rtspAddress", "rtmp", "rtmpAddress", "hls", "hlsAddress", "webrtc", "webrtcAddress",
    "webrtcAdditionalHosts", "srt", "srtAddress", "moq", "playback", "playbackAddress", "api", "apiAddress",
    "webrtcLocalTCPAddress",
    // Tunnel and address.
    "tunnel", "tunnelServerAddress", "tunnelServerPort", "tunnelToken", "tunnelServices", "tunnelProtocol",
    "publicAddress",
    // Application.
    "preventSleep", "updateSchedule", "appearance", "appIcon", "appearanceAccent", "appearanceSize",
    "appearanceDensity", "appearanceContrast", "appearanceThemes",
    // Alerts and recordings.
    "bitrateAlert", "bitrateAlertMbps", "recordCompress", "recordCompressMbps", "recordCleanup",
    "recordCleanupMinFreeGB", "alertTelegramToken", "alertTelegramChatID", "alertWebhookURL", "alertLevel",
    // Edge.
    "edge", "edgeAddress", "edgeAPIPort", "edgeSRTPort", "edgeRTMPPort", "edgePass", "edgeFingerprint", "edgeLatency",
    // Intercom and sound.
    "intercomURL", "intercomDeskInput", "intercomDeskOutput", "soundDriver", "asioDriver",
    // NDI.
    "ndi", "ndiRuntimePath", "ndiFFmpegPath", "ndiHardwareDecode", "ndiNamePrefix", "ndiGroups", "ndiDiscoveryServer",
    // Go Live.
    "goLive", "goLiveSource", "goLiveSource4K", "goLiveAddress", "goLiveAPIPort", "goLiveSRTPort", "goLivePass",
    "goLiveFingerprint", "goLiveLatency", "goLiveBuffer",
    // Captions.
    "captions", "captionsSource", "captionsModel", "captionsDraftModel", "captionsGPU", "captionsThreads",
    "captionsLanguage", "captionsWords", "captionsLines", "captionsLineLength", "captionsClearAfter", "captionsVMix",
    "captionsVMixAddress", "captionsVMixInput", "captionsVMixField", "captionsVMixOverlay", "captionsBurnIn",
    "captionsBurnInEncoder", "captionsTranscript"};

// What each computer of a cluster keeps for itself (the cluster's list).
constexpr std::array<std::string_view, 41> kLocal = {"clusterName",
                                                     "clusterNodeName",
                                                     "clusterKey",
                                                     "clusterPriority",
                                                     "clusterCanBeMain",
                                                     "clusterCoordinateOnly",
                                                     "clusterMaxNDIOutputs",
                                                     "clusterLANAddress",
                                                     "clusterHub",
                                                     "goLiveHub",
                                                     "goLiveHubWeb",
                                                     "goLiveHubURL",
                                                     "ndiRuntimePath",
                                                     "ndiFFmpegPath",
                                                     "ndiHardwareDecode",
                                                     "captionsModel",
                                                     "captionsDraftModel",
                                                     "captionsGPU",
                                                     "captionsThreads",
                                                     "dashboardAddress",
                                                     "dashboardShareAddress",
                                                     "dashboardWindow",
                                                     "dashboardOpenBrowser",
                                                     "tray",
                                                     "preventSleep",
                                                     "appearance",
                                                     "appIcon",
                                                     "appearanceAccent",
                                                     "appearanceSize",
                                                     "appearanceDensity",
                                                     "appearanceContrast",
                                                     "appearanceThemes",
                                                     "logLevel",
                                                     "logDestinations",
                                                     "logFile",
                                                     "logStructured",
                                                     "sysLogPrefix",
                                                     "updateCheck",
                                                     "updateURL",
                                                     "updateSchedule",
                                                     "recordFolder"};

// A linear search for the exact name, case included. The lists are short and are searched once per
// sent key.
template <size_t N>
bool listedIn(const std::array<std::string_view, N>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Whether a sent value stands for the stored secret: the text of the mark
// for a secret held whole, the redacted form of the current value for a
// secret inside a URL. The page shows every secret of its settings so.
bool keepsSecret(std::string_view key, const std::string& raw, const defs::JSON& current) {
  const conf::SecretKind kind = conf::GlobalSecretKind(key);
  if (kind == conf::SecretKind::None) return false;
  auto sent = conf::jsonwrapper::Parse(raw);
  // A value that is no JSON string cannot be the mark, so it goes on as an ordinary change.
  if (!sent || !sent->is_string()) return false;
  const std::string text = sent->get<std::string>();
  if (kind == conf::SecretKind::Whole) return text == conf::kRedacted;
  const auto it = current.find(key);
  // The text must both hold a mark and equal the current redacted form. A URL without a secret has
  // no mark and is treated as a normal value, and an address edited by the user no longer equals
  // the current one.
  return it != current.end() && it->is_string() && conf::HasRedactionMark(text) && text == it->get<std::string>();
}

// The white space that JSON allows between tokens.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the string that begins at s[i] ('"'); npos when it has none.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value that begins at s[i]; npos when it runs past the text.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return skipString(s, i);
  // A number, true, false or null has no closing sign, so it ends at the next delimiter or at the
  // end of the text. With a delimiter right at s[i] the result is i itself, which the callers take
  // as a missing value.
  if (s[i] != '{' && s[i] != '[') {
    while (i < s.size() && std::string_view(",}] \t\r\n").find(s[i]) == std::string_view::npos) ++i;
    return i;
  }
  // The two kinds of bracket are counted together and not matched with each other;
  // decodeSettingsRequest has parsed the whole body before it splits it. In {"a":[1]} the depth
  // goes 1, 2, 1, 0 and the end is 9.
  size_t depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      // Strings are stepped over whole, so a bracket inside one does not change the depth.
      i = skipString(s, i);
      if (i == std::string_view::npos) return i;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    // The value begins with an opening bracket, so depth is at least 1 whenever a closing one is
    // met and the unsigned count cannot wrap.
    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
    ++i;
  }
  return std::string_view::npos;
}

// A missing member leaves out as the request's default. The key also goes to the decoder, as the
// place of the value.
template <typename T>
common::Status decodeMember(const conf::jsonwrapper::JSON& object, const char* key, T& out) {
  const auto it = object.find(key);
  if (it == object.end()) return common::Ok();
  return conf::jsonwrapper::detail::DecodeAt(*it, out, key);
}

}  // namespace

// Splits the text of an object into its members without changing a byte of the values. The views
// point into s, so s must outlive the map. An empty object gives an empty map; anything malformed
// gives nullopt, also a trailing comma, since no quote follows it and the loop ends. Text after
// the closing brace is not looked at.
std::optional<std::map<std::string, std::string_view>> rawMembers(std::string_view s) {
  std::map<std::string, std::string_view> out;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return out;
  while (i < s.size() && s[i] == '"') {
    const size_t keyEnd = skipString(s, i);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    auto key = conf::jsonwrapper::Parse(s.substr(i, keyEnd - i));
    if (!key || !key->is_string()) return std::nullopt;
    i = skipSpace(s, keyEnd);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    const size_t start = skipSpace(s, i + 1);
    const size_t end = skipValue(s, start);
    // An end equal to the start means no value between the colon and the next delimiter, as in
    // {"a":,}.
    if (end == std::string_view::npos || end == start) return std::nullopt;
    // With a repeated key the last value stays.
    out[key->get<std::string>()] = s.substr(start, end - start);
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == '}') return out;
    if (i >= s.size() || s[i] != ',') return std::nullopt;
    i = skipSpace(s, i + 1);
  }
  return std::nullopt;
}

// The array counterpart of rawMembers, with the same lifetime of the views. [1, {"a":2}] gives the
// two texts 1 and {"a":2}. After a trailing comma skipValue stops at once on the bracket, end
// equals i, and the result is nullopt.
std::optional<std::vector<std::string_view>> rawElements(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '[') return std::nullopt;
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == ']') return out;
  while (i < s.size()) {
    const size_t end = skipValue(s, i);
    if (end == std::string_view::npos || end == i) return std::nullopt;
    out.push_back(s.substr(i, end - i));
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == ']') return out;
    if (i >= s.size() || s[i] != ',') return std::nullopt;
    i = skipSpace(s, i + 1);
  }
  return std::nullopt;
}

// The span refers to a constant with static lifetime, so callers may keep it.
std::span<const std::string_view> editableSettings() { return kEditable; }

bool isEditableSetting(std::string_view key) { return listedIn(kEditable, key); }

// A local setting is not always an editable one: clusterName is local but missing from the
// editable list. On a standby computer just the names on both lists, such as logLevel, can be
// given a new value from the page.
bool isLocalSetting(std::string_view key) { return listedIn(kLocal, key); }

// Parses the body twice in effect: once into a JSON value to check its types, and once as text to
// keep the values as they were sent. A body of null, or a missing or null "values", is a request
// without changes.
common::Result<settingsRequest> decodeSettingsRequest(std::string_view body) {
  auto value = conf::jsonwrapper::Parse(body);
  if (!value) return common::Fail(value.error());
  settingsRequest r;
  if (value->is_null()) return r;
  if (!value->is_object()) return common::Fail(conf::jsonwrapper::detail::TypeError(*value, "", "settingsRequest"));
  if (const auto it = value->find("values"); it != value->end() && !it->is_null()) {
    if (!it->is_object()) {
      return common::Fail(conf::jsonwrapper::detail::TypeError(*it, "values", "map[string]json.RawMessage"));
    }
    // The values as sent, byte for byte (a standby computer compares them
    // so); their compact form should the text not be split.
    std::optional<std::map<std::string, std::string_view>> raw;
    // The inner views point into body and not into top, so raw remains valid after top is gone.
    if (auto top = rawMembers(body); top && top->contains("values")) raw = rawMembers(top->at("values"));
    for (const auto& [key, v] : it->items()) {
      std::string text = conf::jsonwrapper::Dump(v);
      if (raw) {
        // For a value sent as [1, 2] the text keeps its space, where the compact form would be
        // [1,2]. settingsChanges compares texts, so the difference counts.
        if (const auto sent = raw->find(key); sent != raw->end()) text = std::string(sent->second);
      }
      r.values[key] = std::move(text);
    }
  }
  if (auto st = decodeMember(*value, "save", r.save); !st) return common::Fail(st.error());
  return r;
}

// Decides on the whole request before anything is applied. A single refused key clears the changes
// gathered so far, so a request takes effect completely or not at all. Being editable is checked
// first, which makes an unknown key a 400 on a standby computer too, and not a 409.
settingsVerdict settingsChanges(const settingsRequest& req, const defs::JSON& current, const common::Status& notMain) {
  settingsVerdict v;
  for (const auto& [key, raw] : req.values) {
    if (!isEditableSetting(key)) {
      v.changes.clear();
      v.status = 400;
      v.error = common::Sprintf("setting '%s' can't be changed from the dashboard", key);
      return v;
    }
    if (!notMain && !isLocalSetting(key)) {
      // A standby computer follows the main one: only a value sent back
      // unchanged passes, and it changes nothing.
      const auto it = current.find(key);
      // A setting absent from the current configuration counts as null, so sending null for it is
      // no change.
      const std::string now = it == current.end() ? std::string("null") : conf::jsonwrapper::Dump(*it);
      // Compared as text with the redacted configuration. If the page got true, sending true
      // passes and false gives 409. A secret sent back as its mark equals the redacted value and
      // passes as well.
      if (raw != now) {
        v.changes.clear();
        v.status = 409;
        v.error = std::string(notMain.error().Message());
        return v;
      }
      continue;
    }
    // Without this the mark itself would be stored in place of the secret.
    if (keepsSecret(key, raw, current)) continue;
    v.changes[key] = raw;
  }
  return v;
}

common::Result<passwordRequest> decodePasswordRequest(std::string_view body) {
  auto value = conf::jsonwrapper::Parse(body);
  if (!value) return common::Fail(value.error());
  passwordRequest r;
  if (value->is_null()) return r;
  if (!value->is_object()) return common::Fail(conf::jsonwrapper::detail::TypeError(*value, "", "passwordRequest"));
  if (auto st = decodeMember(*value, "current", r.current); !st) return common::Fail(st.error());
  // The member is called "new" in JSON, a reserved word in C++, hence the other name for the
  // field.
  if (auto st = decodeMember(*value, "new", r.next); !st) return common::Fail(st.error());
  return r;
}

common::Result<std::string> passwordCredential(std::string_view password) {
  // sodium_init may be called repeatedly: it returns 1 when the library is ready already, and only
  // a negative result is a failure.
  if (sodium_init() < 0) return common::Fail("the password hasher is not available");
  std::array<char, crypto_pwhash_STRBYTES> out{};
  // The library draws a random salt and writes it, with the cost limits, into the result, so the
  // text alone is enough to check a password later. Hashing one password twice gives two different
  // texts; they can't be compared with each other.
  if (crypto_pwhash_str(out.data(), password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return common::Fail("the password could not be hashed (out of memory)");
  }
  // The result ends in a null character within the buffer, so it is read as a C string and not at
  // the full size of the array.
  return "argon2:" + std::string(out.data());
}

namespace {

// One argon2 computation at a time, held on the computing thread.
std::mutex& argon2Mutex() {
  // Created on first use, which the language makes safe between threads. hashPassword and
  // checkCredential share it, so a login and a password change don't hold the memory of two
  // computations at once.
  static std::mutex m;
  return m;
}

}  // namespace

// The password is taken by value so that the coroutine's frame owns it while the work runs
// elsewhere. The lambda may refer to it, because the coroutine waits for the result before it
// ends.
common::Task<common::Result<std::string>> hashPassword(std::string password) {
  co_return co_await common::OffPool([&password] {
    // Locked inside the work and not around co_await: a std::mutex must be released by the thread
    // that took it, and waiting for it here doesn't block the thread that serves requests.
    std::lock_guard lock(argon2Mutex());
    return passwordCredential(password);
  });
}

common::Task<bool> checkCredential(conf::Credential credential, std::string guess) {
  // Other kinds of credential are checked right here, without the lock or the change of thread;
  // the slow hash is what needs both.
  if (!credential.IsArgon2()) co_return credential.Check(guess);
  co_return co_await common::OffPool([&credential, &guess] {
    std::lock_guard lock(argon2Mutex());
    return credential.Check(guess);
  });
}

// ---- the routes ----

common::Task<void> Dashboard::onSettingsGet(Context& ctx) {
  auto c = Parent->APIConfigSnapshot();
  if (!c) {
    co_await writeError(ctx, 500, common::Error("the configuration is not loaded yet"));
    co_return;
  }
  // Redacted before it becomes JSON, so the loop below copies from a value that has the marks in
  // place of the secrets.
  const defs::JSON global = conf::Redact(*c).Global().MarshalJSON();
  defs::JSON values = defs::JSON::object();
  for (const std::string_view key : kEditable) {
    // A setting that the configuration does not write out is left out of the reply and not sent as
    // null.
    if (const auto it = global.find(key); it != global.end()) {
      conf::jsonwrapper::AppendMember(values, std::string(key), *it);
    }
  }
  defs::JSON out = defs::JSON::object();
  out["values"] = std::move(values);
  out["confPath"] = ConfPath;
  co_await writeJSON(ctx, 200, out);
}

common::Task<void> Dashboard::onSettingsPost(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeSettingsRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  const common::Status notMain = notMainError();
  // Redacted in the same way as in onSettingsGet, so a value the page sends back untouched equals
  // this one. With no configuration loaded it stays an empty object, and then a standby computer
  // lets just null through for settings that are not local.
  defs::JSON current = defs::JSON::object();
  if (auto c = Parent->APIConfigSnapshot()) current = conf::Redact(*c).Global().MarshalJSON();
  settingsVerdict verdict = settingsChanges(*req, current, notMain);
  if (verdict.status != 200) {
    co_await writeError(ctx, verdict.status, common::Error(verdict.error));
    co_return;
  }
  // Values that were all kept secrets or unchanged leave nothing to do: the answer is OK, and
  // nothing is applied, saved or logged.
  if (verdict.changes.empty()) {
    co_await writeOK(ctx);
    co_return;
  }
  // Collected before the changes are moved away below. The log gets the names alone, as a value
  // can be a token or a password.
  std::string keys;
  for (const auto& [key, raw] : verdict.changes) {
    if (!keys.empty()) keys += ", ";
    keys += key;
  }
  if (auto st = co_await applyAndSave(std::move(verdict.changes), req->save); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  Log(logger::Level::Info, "settings changed by %s: %s", ctx.Req.RemoteAddr, keys);
  co_await writeOK(ctx);
}

// The cheap checks come first and the costly hash last, so a request that is going to be refused
// does not wait for a computation it doesn't need. The credential ends up in the configuration
// through the same applyAndSave as other settings.
common::Task<void> Dashboard::onPassword(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodePasswordRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  // A password that was only applied live would be gone after a restart, so without a file the
  // change is refused.
  if (ConfPath.empty()) {
    co_await writeError(ctx, 400, common::Error("there's no configuration file to save the password into"));
    co_return;
  }
  // With no password set there is nothing to compare, and the first one can be chosen without a
  // current password.
  if (!Pass.Value.empty()) {
    if (auto st = co_await checkPassword(ctx.Req, req->current); !st) {
      co_await writeError(ctx, 401, common::Errorf("current password: %w", st.error()));
      co_return;
    }
  }
  if (req->next.size() < kMinPasswordLength) {
    co_await writeError(
        ctx, 400,
        common::Error(common::Sprintf("the new password must be at least %d characters long", kMinPasswordLength)));
    co_return;
  }
  // A salted, deliberately slow hash: a leaked file does not give the
  // password up to a dictionary. The hash takes a fraction of a second and
  // 64 MiB, one at a time.
  auto cred = co_await hashPassword(req->next);
  if (!cred) {
    co_await writeError(ctx, 500, cred.error());
    co_return;
  }
  std::map<std::string, std::string> values;
  // applyAndSave takes the values as JSON text, as in settingsChanges, so the credential has to be
  // quoted as a JSON string.
  values["dashboardPass"] = conf::jsonwrapper::Quote(*cred);
  // Saving is fixed to true here, while onSettingsPost leaves the choice to the request.
  if (auto st = co_await applyAndSave(std::move(values), true); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  Log(logger::Level::Info, "password changed from %s", ctx.Req.RemoteAddr);
  co_await writeOK(ctx);
}

}  // namespace velm::dashboard
