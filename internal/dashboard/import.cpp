/*
 * Carries an older setup into the running configuration: the request names up to two files on
 * disk, a tunnel client's and an older server's. The tunnel file is parsed into a plain struct,
 * its local ports are matched to this server's services, and the outcome is applied as one change
 * of global settings. The server file is then loaded as a configuration and its paths are added
 * one by one. The tunnel part is finished before the server file is opened, so an error in the
 * second part does not undo the first. Both parts add lines to one report, which is logged and
 * sent back.
 */
#include "internal/dashboard/import.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <set>

#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/conf/yamlwrapper/yamlwrapper.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/overview.hpp"
#include "platform/file.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

using conf::jsonwrapper::JSON;

// A missing or null key leaves out as it was, which is how the defaults of tunnelClientFile
// survive. An unquoted token such as 123 arrives as a number and becomes the text "123"; a list or
// mapping is refused.
common::Status readText(const JSON& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return common::Ok();
  if (it->is_string()) {
    out = it->get<std::string>();
  } else if (it->is_number() || it->is_boolean()) {
    out = conf::jsonwrapper::Dump(*it);  // an address or a token written plainly
  } else {
    return common::Fail(common::Sprintf("'%s' must be a text", key));
  }
  return common::Ok();
}

// Missing and null keep the default, as in readText. A number with a fraction part, even 7000.0,
// is not an integer to the JSON library and is refused.
common::Status readWhole(const JSON& object, const char* key, int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return common::Ok();
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return common::Ok();
  }
  if (it->is_string()) {  // a number in quotes
    const std::string s = it->get<std::string>();
    // The whole text must be used up: "9997" passes, while "85x" parses as 85 but stops before the
    // end and falls through to the error. A leading space or plus sign, an empty text and a value
    // beyond 64 bits fail as well.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && end == s.data() + s.size()) return common::Ok();
  }
  return common::Fail(common::Sprintf("'%s' must be a whole number", key));
}

// The texts of a list, joined by ", ".
std::string joined(const std::vector<std::string>& list, std::string_view sep = ", ") {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// One prefix for each file, so that the message tells which of the two was refused; the cause
// takes the place of %w.
constexpr std::string_view kTunnelPrefix = "tunnel client configuration: %w";
constexpr std::string_view kServerPrefix = "Relaynox configuration: %w";

}  // namespace

common::Result<tunnelClientFile> parseTunnelClientFile(std::string_view text) {
  if (conf::unicode::TrimSpace(text).empty()) return tunnelClientFile{};  // every default
  auto doc = conf::yamlwrapper::ToJSON(text);
  if (!doc) return common::Fail(doc.error());
  tunnelClientFile f;
  // A null document means every default, like blank text.
  if (doc->is_null()) return f;
  if (!doc->is_object()) return common::Fail("the file must hold a mapping of settings");
  if (auto st = readText(*doc, "serverAddr", f.serverAddr); !st) return common::Fail(st.error());
  if (auto st = readWhole(*doc, "serverPort", f.serverPort); !st) return common::Fail(st.error());
  if (auto st = readText(*doc, "token", f.token); !st) return common::Fail(st.error());
  // An address given as "" has replaced the default in readText, so it is put back here.
  if (f.serverAddr.empty()) f.serverAddr = "0.0.0.0";
  const auto proxies = doc->find("proxies");
  if (proxies == doc->end() || proxies->is_null()) return f;
  if (!proxies->is_array()) return common::Fail("'proxies' must be a list");
  for (const JSON& p : *proxies) {
    // Counts from 1. Each earlier entry was either stored or ended the parse, so the number stored
    // plus one is the position in the file.
    const size_t n = f.proxies.size() + 1;
    if (!p.is_object()) return common::Fail(common::Sprintf("proxy %d must be a mapping of settings", n));
    tunnelProxy proxy;
    if (auto st = readText(p, "name", proxy.name); !st)
      return common::Fail(common::Errorf("proxy %d: %w", n, st.error()));
    if (auto st = readWhole(p, "localPort", proxy.localPort); !st) {
      return common::Fail(common::Errorf("proxy %d: %w", n, st.error()));
    }
    // Checked after the port, so an entry with a bad port and no name reports the port. A missing
    // port is no error: it stays 0, which servicesByPort never holds, and the import lists the
    // proxy as skipped.
    if (proxy.name.empty()) return common::Fail(common::Sprintf("proxy %d has no name", n));
    f.proxies.push_back(std::move(proxy));
  }
  return f;
}

// The status query comes first so that a missing file is reported in its words, "stat <path>:
// ...", before a read is tried.
common::Result<tunnelClientFile> readTunnelClientFile(const std::string& path) {
  if (auto st = platform::Stat(path); !st) return common::Fail(st.error());
  auto text = platform::ReadFile(path, kMaxTunnelClientFile);
  if (!text) return common::Fail(text.error());
  return parseTunnelClientFile(*text);
}

std::map<int64_t, std::string> servicesByPort(const conf::Conf& c) {
  // The order decides who keeps a shared port: with the API and the dashboard both on 9997, the
  // result is "dashboard". TCP and UDP addresses are not told apart.
  const std::pair<const std::string*, const char*> order[] = {
      {&c.RTSPAddress, "rtsp"},
      {&c.RTSPSAddress, "rtsp"},
      {&c.RTMPAddress, "rtmp"},
      {&c.RTMPSAddress, "rtmp"},
      {&c.HLSAddress, "hls"},
      {&c.WebRTCAddress, "webrtc"},
      {&c.WebRTCLocalUDPAddress, "webrtc"},
      {&c.SRTAddress, "srt"},
      {&c.MoQHTTP2Address, "moq"},
      {&c.MoQQUICAddress, "moq"},
      {&c.PlaybackAddress, "playback"},
      {&c.APIAddress, "api"},
      {&c.MetricsAddress, "metrics"},
      {&c.PPROFAddress, "pprof"},
      {&c.DashboardAddress, "dashboard"},
      {&c.DashboardShareAddress, "share"},
  };
  std::map<int64_t, std::string> out;
  for (const auto& [address, service] : order) {
    // Port 0 stands for an address without a usable port and is left out.
    if (const int64_t port = portOf(*address); port != 0) out[port] = service;
  }
  return out;
}

// White space goes first because it may stand outside the quotes; a space inside them is kept. Two
// quotes alone give an empty path, which the import takes as no file chosen. The result is a copy,
// so the caller may assign it over the text it passed.
std::string trimPastedPath(std::string_view text) {
  std::string_view t = conf::unicode::TrimSpace(text);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  return std::string(t);
}

common::Task<void> Dashboard::onImport(Context& ctx) {
  auto body = co_await readJSONBody(ctx);
  if (!body) co_return;
  std::string tunnelPath;
  std::string serverPath;
  // A null body leaves both paths empty and ends at the "choose at least one file" error below.
  if (!body->is_null()) {
    if (!body->is_object()) {
      co_await writeError(ctx, 400, conf::jsonwrapper::detail::TypeError(*body, "", "importRequest"));
      co_return;
    }
    const std::pair<const char*, std::string*> keys[] = {{"tunnelConfigPath", &tunnelPath},
                                                         {"relaynoxPath", &serverPath}};
    for (const auto& [key, out] : keys) {
      const auto it = body->find(key);
      // An absent key means that file is not imported; keys other than these two are ignored.
      if (it == body->end()) continue;
      if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, *out, key); !st) {
        co_await writeError(ctx, 400, st.error());
        co_return;
      }
    }
  }
  tunnelPath = trimPastedPath(tunnelPath);
  serverPath = trimPastedPath(serverPath);
  if (tunnelPath.empty() && serverPath.empty()) {
    co_await writeError(ctx, 400, common::Error("choose at least one file to import"));
    co_return;
  }
  auto snapshot = Parent->APIConfigSnapshot();
  if (!snapshot) {
    co_await writeError(ctx, 500, common::Error("the configuration is not loaded yet"));
    co_return;
  }
  std::vector<std::string> report;

  if (!tunnelPath.empty()) {
    auto file = readTunnelClientFile(tunnelPath);
    if (!file) {
      co_await writeError(ctx, 400, common::Errorf(kTunnelPrefix, file.error()));
      co_return;
    }
    const auto byPort = servicesByPort(*snapshot);
    // A set, because several ports can lead to one service: proxies for the RTSP and RTSPS ports
    // give a single "rtsp". It also sorts the names.
    std::set<std::string> services;
    std::vector<std::string> skipped;
    for (const auto& p : file->proxies) {
      const auto it = byPort.find(p.localPort);
      if (it == byPort.end()) {
        skipped.push_back(common::Sprintf("%s (port %d)", p.name, p.localPort));
      } else if (it->second == "api" || it->second == "metrics" || it->second == "pprof") {
        skipped.push_back(common::Sprintf("%s (port %d, not exposed for safety)", p.name, p.localPort));
      } else {
        services.insert(it->second);
      }
    }
    const std::vector<std::string> list(services.begin(), services.end());
    // The values are pieces of JSON text, so texts are quoted while the switch and the port stand
    // bare.
    std::map<std::string, std::string> values;
    values["tunnel"] = "true";
    values["tunnelServerAddress"] = conf::jsonwrapper::Quote(file->serverAddr);
    values["tunnelServerPort"] = std::to_string(file->serverPort);
    // Without a token in the file, the change does not mention tunnelToken at all.
    if (!file->token.empty()) values["tunnelToken"] = conf::jsonwrapper::Quote(file->token);
    nlohmann::json names = nlohmann::json::array();
    for (const auto& s : list) names.push_back(s);
    // When every proxy was skipped this is an empty list, and the tunnel settings are still
    // applied.
    values["tunnelServices"] = conf::jsonwrapper::Dump(names);
    if (auto st = co_await applyAndSave(std::move(values), true); !st) {
      co_await writeError(ctx, 400, common::Errorf(kTunnelPrefix, st.error()));
      co_return;
    }
    // The report goes to the log and to the browser; the token is not part of it.
    report.push_back(common::Sprintf("tunnel: %s:%d, services %s", file->serverAddr, file->serverPort, joined(list)));
    if (!skipped.empty()) report.push_back("not imported: " + joined(skipped));
  }

  if (!serverPath.empty()) {
    // The older server's file alone: no default file name stands in for a
    // missing one.
    if (auto st = platform::Stat(serverPath); !st) {
      co_await writeError(ctx, 400, common::Errorf(kServerPrefix, st.error()));
      co_return;
    }
    auto old = conf::Load(serverPath, {}, nullptr);
    if (!old) {
      co_await writeError(ctx, 400, common::Errorf(kServerPrefix, old.error()));
      co_return;
    }
    std::vector<std::string> added;
    std::vector<std::string> present;
    if (old->first.OptionalPaths) {
      for (const auto& [name, entry] : *old->first.OptionalPaths) {
        // Names starting with "~" and the catch-all name are passed over without a line in the
        // report.
        if (name.starts_with("~") || conf::IsAllName(name)) continue;
        // The running configuration of now: an earlier step may have
        // changed it.
        auto now = Parent->APIConfigSnapshot();
        if (now && now->OptionalPaths && now->OptionalPaths->contains(name)) {
          present.push_back(name);
          continue;
        }
        // Goes through text to get a plain JSON value of the path's settings. Parsing with
        // exceptions off yields a non-object on failure, and that, like a path without settings,
        // becomes an empty object.
        nlohmann::json values = nlohmann::json::parse(conf::jsonwrapper::Dump(entry.MarshalJSON()), nullptr, false);
        if (!values.is_object()) values = nlohmann::json::object();
        // A path without a label gets its name as one: cam2 is labelled "cam2", while a label from
        // the old file stays.
        if (!values.contains("label")) values["label"] = name;
        // The first refused path ends the import; the ones added before it are not removed.
        if (auto st = co_await addPathCtx(name, std::move(values)); !st) {
          co_await writeError(ctx, 400, common::Errorf("path '%s': %w", name, st.error()));
          co_return;
        }
        added.push_back(name);
      }
    }
    // Sorted so that the report does not depend on the order in which the paths were visited.
    std::sort(added.begin(), added.end());
    std::sort(present.begin(), present.end());
    report.push_back(added.empty() ? std::string("no new paths to add") : "paths added: " + joined(added));
    if (!present.empty()) report.push_back("paths already present: " + joined(present));
  }

  Log(logger::Level::Info, "imported old configuration: %s", joined(report, "; "));
  defs::JSON out = defs::JSON::object();
  defs::JSON texts = defs::JSON::array();
  for (const auto& r : report) texts.push_back(r);
  out["report"] = std::move(texts);
  co_await writeJSON(ctx, 200, out);
}

}  // namespace velm::dashboard
