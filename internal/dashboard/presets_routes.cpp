// The presets routes: list, save, apply, delete, export and import.
//
// Save, delete and import each read the whole presets file, change their
// copy and write it back, one at a time in the process. Apply only reads
// the file; its changes go through the operations of the settings and
// stream-path pages, which take the configuration file's own lock.
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/redact.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/presets.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;
namespace jw = conf::jsonwrapper;

namespace {

// The lock of the presets store: held from the read of the file until the
// changed file is in place.
std::mutex& presetsMutex() {
  static std::mutex m;
  return m;
}

// What one locked change of the store came to: the status and message of
// a refusal, or the preset it saved.
struct storeChange {
  int status = 200;
  std::string error;
  preset saved;
};

storeChange refused(int status, std::string error) {
  storeChange c;
  c.status = status;
  c.error = std::move(error);
  return c;
}

// One locked change of the store: reads the list, lets `change` edit it and
// saves it, unless `change` refused (the file is then left as it was).
template <typename F>
storeChange changeStore(const std::string& file, F change) {
  std::lock_guard lock(presetsMutex());
  auto list = loadPresets(file);
  if (!list) return refused(500, std::string(list.error().Message()));
  storeChange c = change(*list);
  if (c.status != 200) return c;
  if (auto st = savePresets(file, *list); !st) return refused(500, std::string(st.error().Message()));
  return c;
}

struct saveRequest {
  std::string name;
  std::string route;
  bool overwrite = false;
};

template <typename T>
common::Status member(const jw::JSON& object, const char* key, T& out) {
  const auto it = object.find(key);
  if (it == object.end()) return common::Ok();
  return jw::detail::DecodeAt(*it, out, key);
}

common::Result<saveRequest> decodeSaveRequest(std::string_view body) {
  auto value = jw::Parse(body);
  if (!value) return common::Fail(value.error());
  saveRequest r;
  if (value->is_null()) return r;
  if (!value->is_object()) return common::Fail(jw::detail::TypeError(*value, "", "presetRequest"));
  if (auto st = member(*value, "name", r.name); !st) return common::Fail(st.error());
  if (auto st = member(*value, "route", r.route); !st) return common::Fail(st.error());
  if (auto st = member(*value, "overwrite", r.overwrite); !st) return common::Fail(st.error());
  return r;
}

std::string presetQueryName(const httpp::Request& r) {
  auto q = common::ParseQuery(r.URL.RawQuery);
  if (!q) return {};
  return common::QueryValue(*q, "name").value_or("");
}

std::string notFound(std::string_view name) { return common::Sprintf("preset '%s' not found", name); }

}  // namespace

void Dashboard::routesPresets(httpp::RouterGroup& g) {
  route(g, "GET", "/presets", &Dashboard::onPresetsList);
  route(g, "POST", "/presets", &Dashboard::onPresetsSave, true);
  route(g, "POST", "/presets/apply", &Dashboard::onPresetsApply, true);
  route(g, "DELETE", "/presets", &Dashboard::onPresetsDelete);
  route(g, "GET", "/presets/export", &Dashboard::onPresetsExport);
  route(g, "POST", "/presets/import", &Dashboard::onPresetsImport, true);
}

common::Result<std::string> Dashboard::presetsPath() const {
  if (ConfPath.empty()) return common::Fail("there's no configuration file, presets can't be saved");
  return (std::filesystem::path(ConfPath).parent_path() / kPresetsFileName).string();
}

common::Task<void> Dashboard::onPresetsList(Context& ctx) {
  auto file = presetsPath();
  if (!file) {
    co_await writeError(ctx, 500, file.error());
    co_return;
  }
  auto list = co_await common::OffPool([&file] { return loadPresets(*file); });
  if (!list) {
    co_await writeError(ctx, 500, list.error());
    co_return;
  }
  defs::JSON items = defs::JSON::array();
  for (const preset& p : *list) items.push_back(presetSummary(p));
  defs::JSON out = defs::JSON::object();
  out["presets"] = std::move(items);
  co_await writeJSON(ctx, 200, out);
}

common::Task<void> Dashboard::onPresetsSave(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeSaveRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  std::string name(conf::unicode::TrimSpace(req->name));
  if (auto st = checkPresetName(name); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  if (!req->route.empty() && !validPresetRoute(req->route)) {
    co_await writeError(ctx, 400, common::Error("invalid route"));
    co_return;
  }
  auto file = presetsPath();
  if (!file) {
    co_await writeError(ctx, 500, file.error());
    co_return;
  }
  auto snapshot = Parent->APIConfigSnapshot();
  if (!snapshot) {
    co_await writeError(ctx, 500, common::Error("the configuration is not loaded yet"));
    co_return;
  }
  preset capture = currentPreset(*snapshot, name, req->route, common::LocalTime::In(wall().WallNow()));
  const bool overwrite = req->overwrite;
  storeChange done = co_await common::OffPool([&] {
    return changeStore(*file, [&](std::vector<preset>& list) -> storeChange {
      if (const auto at = findPreset(list, name)) {
        if (!overwrite) return refused(400, common::Sprintf("a preset named '%s' already exists", name));
        capture.Name = list[*at].Name;
        list[*at] = capture;
      } else {
        if (list.size() >= kMaxPresets)
          return refused(400, common::Sprintf("there can be at most %d presets", kMaxPresets));
        list.push_back(capture);
      }
      storeChange c;
      c.saved = std::move(capture);
      return c;
    });
  });
  if (done.status != 200) {
    co_await writeError(ctx, done.status, common::Error(done.error));
    co_return;
  }
  Log(logger::Level::Info, "preset '%s' saved by %s", done.saved.Name, ctx.Req.RemoteAddr);
  co_await writeJSON(ctx, 200, presetSummary(done.saved));
}

common::Task<void> Dashboard::onPresetsApply(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeSaveRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  auto file = presetsPath();
  if (!file) {
    co_await writeError(ctx, 500, file.error());
    co_return;
  }
  auto list = co_await common::OffPool([&file] { return loadPresets(*file); });
  if (!list) {
    co_await writeError(ctx, 500, list.error());
    co_return;
  }
  const auto at = findPreset(*list, req->name);
  if (!at) {
    co_await writeError(ctx, 404, common::Error(notFound(req->name)));
    co_return;
  }
  const preset p = std::move((*list)[*at]);

  // The settings first; a token that the preset does not really hold keeps
  // the current one.
  std::map<std::string, std::string> values;
  for (const std::string_view key : presetSettings()) {
    const auto it = p.Settings.find(std::string(key));
    if (it == p.Settings.end()) continue;
    if (key == "tunnelToken") {
      auto token = jw::Parse(it->second);
      if (!token || !token->is_string() || token->get<std::string>().empty() ||
          token->get<std::string>() == conf::kRedacted) {
        continue;
      }
    }
    values[it->first] = it->second;
  }
  if (!values.empty()) {
    if (auto st = co_await applyAndSave(std::move(values), true); !st) {
      co_await writeError(ctx, 400, common::Errorf("settings of the preset: %w", st.error()));
      co_return;
    }
  }

  int added = 0;
  int removed = 0;
  int relabeled = 0;
  if (p.Paths) {
    std::vector<streamPath> current;
    if (auto c = Parent->APIConfigSnapshot()) current = configuredPaths(*c);
    std::set<std::string> wanted;
    for (const streamPath& s : *p.Paths) wanted.insert(s.Name);
    for (const streamPath& s : current) {
      if (wanted.contains(s.Name)) continue;
      if (auto st = co_await removePath(s.Name); !st) {
        co_await writeError(ctx, 400, st.error());
        co_return;
      }
      ++removed;
    }
    for (const streamPath& s : *p.Paths) {
      const auto have =
          std::find_if(current.begin(), current.end(), [&s](const streamPath& c) { return c.Name == s.Name; });
      if (have != current.end()) {
        if (have->Label == s.Label) continue;
        if (auto st = co_await setPathLabel(s.Name, s.Label); !st) {
          co_await writeError(ctx, 400, st.error());
          co_return;
        }
        ++relabeled;
        continue;
      }
      nlohmann::json fields = nlohmann::json::object();
      fields["label"] = s.Label;
      // An edge path shows "edge" for its source, which no configuration
      // takes: it is added as an edge path, its source made anew.
      if (s.Edge || s.Source == "edge") {
        fields["edge"] = true;
      } else if (!s.Source.empty() && s.Source != "publisher") {
        fields["source"] = s.Source;
      }
      if (auto st = co_await addPathCtx(s.Name, std::move(fields)); !st) {
        co_await writeError(ctx, 400, common::Errorf("path '%s': %w", s.Name, st.error()));
        co_return;
      }
      ++added;
    }
  }

  Log(logger::Level::Info, "preset '%s' applied by %s (paths: %d added, %d removed, %d renamed)", p.Name,
      ctx.Req.RemoteAddr, added, removed, relabeled);
  events_.Add(logger::Level::Info, common::Sprintf("preset \"%s\" applied", p.Name));
  defs::JSON out = defs::JSON::object();
  out["status"] = "ok";
  out["route"] = p.Route;
  out["added"] = added;
  out["removed"] = removed;
  out["relabeled"] = relabeled;
  co_await writeJSON(ctx, 200, out);
}

common::Task<void> Dashboard::onPresetsDelete(Context& ctx) {
  const std::string name = presetQueryName(ctx.Req);
  auto file = presetsPath();
  if (!file) {
    co_await writeError(ctx, 500, file.error());
    co_return;
  }
  storeChange done = co_await common::OffPool([&] {
    return changeStore(*file, [&](std::vector<preset>& list) -> storeChange {
      const auto at = findPreset(list, name);
      if (!at) return refused(404, notFound(name));
      if (list[*at].Builtin) {
        return refused(400, common::Sprintf("'%s' is built into VELM Live and can't be removed (overwrite it to keep "
                                            "your own version)",
                                            list[*at].Name));
      }
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(*at));
      return {};
    });
  });
  if (done.status != 200) {
    co_await writeError(ctx, done.status, common::Error(done.error));
    co_return;
  }
  co_await writeOK(ctx);
}

common::Task<void> Dashboard::onPresetsExport(Context& ctx) {
  const std::string name = presetQueryName(ctx.Req);
  auto file = presetsPath();
  if (!file) {
    co_await writeError(ctx, 500, file.error());
    co_return;
  }
  auto list = co_await common::OffPool([&file] { return loadPresets(*file); });
  if (!list) {
    co_await writeError(ctx, 500, list.error());
    co_return;
  }
  const auto at = findPreset(*list, name);
  if (!at) {
    co_await writeError(ctx, 404, common::Error(notFound(name)));
    co_return;
  }
  ctx.Abort();
  (void)co_await ctx.Writer.Respond(200, "application/json; charset=utf-8", (*list)[*at].Text(false, 0, false));
}

common::Task<void> Dashboard::onPresetsImport(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, common::Errorf("not a preset file: %w", body.error()));
    co_return;
  }
  common::Result<preset> in = common::Fail("empty");
  if (auto value = jw::Parse(*body)) {
    in = decodePreset(*body, *value);
  } else {
    in = common::Fail(value.error());
  }
  if (!in) {
    co_await writeError(ctx, 400, common::Errorf("not a preset file: %w", in.error()));
    co_return;
  }
  preset p = std::move(*in);
  p.Builtin = false;
  p.Name = std::string(conf::unicode::TrimSpace(p.Name));
  if (auto st = checkPresetName(p.Name); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  if (!validPresetRoute(p.Route)) p.Route.clear();
  // Only the settings a preset carries, and never a token: an imported
  // preset keeps the token this computer has.
  std::erase_if(p.Settings, [](const auto& kv) { return !isPresetSetting(kv.first) || kv.first == "tunnelToken"; });
  if (p.Paths) {
    for (const streamPath& s : *p.Paths) {
      if (auto st = checkLabel(s.Label); !st) {
        co_await writeError(ctx, 400, st.error());
        co_return;
      }
    }
  }
  if (p.SavedAt == defs::ZeroTime()) p.SavedAt = common::LocalTime::In(wall().WallNow());
  auto file = presetsPath();
  if (!file) {
    co_await writeError(ctx, 500, file.error());
    co_return;
  }
  storeChange done = co_await common::OffPool([&] {
    return changeStore(*file, [&](std::vector<preset>& list) -> storeChange {
      if (list.size() >= kMaxPresets)
        return refused(400, common::Sprintf("there can be at most %d presets", kMaxPresets));
      const std::string base = p.Name;
      for (int n = 2; findPreset(list, p.Name); ++n) p.Name = common::Sprintf("%s (%d)", base, n);
      list.push_back(p);
      storeChange c;
      c.saved = std::move(p);
      return c;
    });
  });
  if (done.status != 200) {
    co_await writeError(ctx, done.status, common::Error(done.error));
    co_return;
  }
  co_await writeJSON(ctx, 200, presetSummary(done.saved));
}

}  // namespace velm::dashboard
