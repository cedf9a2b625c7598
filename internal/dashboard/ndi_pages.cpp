// The NDI controls: status and runtime check, the loopback test, a path's
// NDI output settings, the NDI sources on the network, and an NDI source as
// the feed of a path.
#include "internal/dashboard/ndi_pages.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/duration.hpp"
#include "internal/conf/executable.hpp"
#include "internal/conf/inputs.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/request_body.hpp"
#include "internal/ndi/proto/format.hpp"
#include "platform/child_output.hpp"
#include "platform/supervised_child.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The most output a listing of sources may give.
constexpr size_t kMaxNDISourcesOutput = 1 << 20;

std::string ndiTrim(std::string_view s) { return std::string(conf::unicode::TrimSpace(s)); }

// A duration key of the NDI output: live the canonical text, in the file
// only when it is not the default.
common::Status ndiDuration(pathSettingsChange& out, const std::optional<std::string>& value, const char* key,
                           std::string_view byDefault, std::string_view what) {
  if (!value) return common::Ok();
  auto text = parseDurationSetting(*value);
  if (!text) return common::Fail(std::move(text.error()));
  out.live[key] = *text;
  out.file[key] = *text == byDefault ? nlohmann::json(nullptr) : nlohmann::json(*text);
  out.texts.push_back(std::string(what) + " " + *text);
  return common::Ok();
}

// A slate text of the NDI output: one line of at most 200 bytes.
common::Status ndiSlateLine(pathSettingsChange& out, const std::optional<std::string>& value, const char* key,
                            std::string_view display) {
  if (!value) return common::Ok();
  const std::string text = ndiTrim(*value);
  if (text.size() > kMaxNDISlateText || text.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return common::Fail(common::Sprintf("the %s must be shorter than 200 characters", display));
  }
  out.live[key] = text;
  out.file[key] = text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
  out.texts.push_back(text.empty() ? std::string(display) + " standard"
                                   : std::string(display) + " " + common::Quote(text));
  return common::Ok();
}

// The error of a worker run as a shell tells it.
std::string ndiRunError(int code) {
  if (code == 128 + 9) return "signal: killed";
  if (code == 128 + 15) return "signal: terminated";
  if (code > 128) return common::Sprintf("signal: %d", code - 128);
  return common::Sprintf("exit status %d", code);
}

}  // namespace

bool isConfiguredPath(const conf::Conf* c, std::string_view name) {
  if (c == nullptr) return false;
  for (const auto& p : configuredPaths(*c)) {
    if (p.Name == name) return true;
  }
  return false;
}

common::Result<std::string> parseDurationSetting(std::string_view text) {
  std::string s = ndiTrim(text);
  if (s.empty()) return common::Fail("empty duration");
  if (s.find_first_of("smhd") == std::string::npos) s += "ms";
  auto d = conf::Duration::Parse(s);
  if (!d) return common::Fail(common::Sprintf("invalid duration '%s'", s));
  const std::chrono::nanoseconds ns = *d;
  if (ns.count() == 0) return std::string("0s");
  return durationText(ns);
}

common::Result<ndiRequest> decodeNDIRequest(std::string_view body) {
  auto obj = requestObject(body, "ndiRequest");
  if (!obj) return common::Fail(std::move(obj.error()));
  ndiRequest r;
  common::Status st = requestMember(*obj, "name", r.name);
  if (st) st = requestMember(*obj, "enabled", r.enabled);
  if (st) st = requestMember(*obj, "format", r.format);
  if (st) st = requestMember(*obj, "offlineHold", r.offlineHold);
  if (st) st = requestMember(*obj, "audioDelay", r.audioDelay);
  if (st) st = requestMember(*obj, "backup", r.backup);
  if (st) st = requestMember(*obj, "slateOn", r.slateOn);
  if (st) st = requestMember(*obj, "slateTitle", r.slateTitle);
  if (st) st = requestMember(*obj, "slateText", r.slateText);
  if (!st) return common::Fail(std::move(st.error()));
  return r;
}

common::Result<pathSettingsChange> ndiChange(const ndiRequest& r,
                                             const std::function<bool(std::string_view)>& configured) {
  pathSettingsChange out;
  if (r.enabled) {
    out.live["ndi"] = *r.enabled;
    out.file["ndi"] = *r.enabled ? nlohmann::json(true) : nlohmann::json(nullptr);
    out.texts.emplace_back(*r.enabled ? "NDI output enabled" : "NDI output disabled");
  }
  if (r.format) {
    if (auto f = ndi::proto::ParseFormat(*r.format); !f) return common::Fail(std::move(f.error()));
    out.live["ndiFormat"] = *r.format;
    out.file["ndiFormat"] = *r.format == "source" ? nlohmann::json(nullptr) : nlohmann::json(*r.format);
    out.texts.push_back("NDI format " + *r.format);
  }
  if (auto st = ndiDuration(out, r.offlineHold, "ndiOfflineHold", "2s", "NDI hold"); !st) {
    return common::Fail(std::move(st.error()));
  }
  if (auto st = ndiDuration(out, r.audioDelay, "ndiAudioDelay", "0s", "NDI audio delay"); !st) {
    return common::Fail(std::move(st.error()));
  }
  if (r.backup) {
    const std::string backup = ndiTrim(*r.backup);
    if (!backup.empty() && !configured(backup)) {
      return common::Fail(common::Sprintf("the backup path '%s' is not configured", backup));
    }
    out.live["ndiBackup"] = backup;
    out.file["ndiBackup"] = backup.empty() ? nlohmann::json(nullptr) : nlohmann::json(backup);
    out.texts.push_back(backup.empty() ? std::string("no NDI backup") : "NDI backup " + backup);
  }
  if (r.slateOn) {
    out.live["ndiSlateOn"] = *r.slateOn;
    out.file["ndiSlateOn"] = *r.slateOn ? nlohmann::json(true) : nlohmann::json(nullptr);
    out.texts.emplace_back(*r.slateOn ? "NDI slate on" : "NDI slate off");
  }
  if (auto st = ndiSlateLine(out, r.slateTitle, "ndiSlateTitle", "NDI slate title"); !st) {
    return common::Fail(std::move(st.error()));
  }
  if (auto st = ndiSlateLine(out, r.slateText, "ndiSlateText", "NDI slate message"); !st) {
    return common::Fail(std::move(st.error()));
  }
  return out;
}

common::Result<ndiSourcesResult> decodeNDISources(std::string_view output) {
  auto obj = requestObject(output, "sourcesResult");
  if (!obj) return common::Fail(std::move(obj.error()));
  ndiSourcesResult r;
  std::optional<std::vector<std::string>> sources;
  common::Status st = requestMember(*obj, "sources", sources);
  if (st) st = requestMember(*obj, "error", r.error);
  if (!st) return common::Fail(std::move(st.error()));
  if (sources) r.sources = std::move(*sources);
  return r;
}

std::vector<std::string> ndiSourcesArgs(const conf::Conf& c) {
  std::vector<std::string> a = {"ndi-worker", "--sources", "--wait", "3s"};
  auto add = [&a](const char* flag, const std::string& value) {
    if (value.empty()) return;
    a.emplace_back(flag);
    a.push_back(value);
  };
  add("--runtime", c.NDIRuntimePath);
  add("--groups", c.NDIGroups);
  add("--extra-ips", c.NDIDiscoveryServer);
  return a;
}

std::set<std::string> ownNDIOutputs(const conf::Conf& c) {
  std::set<std::string> own;
  for (const auto& [name, p] : c.Paths) {
    if (p.NDI) own.insert(conf::NDISourceName(c, name));
  }
  return own;
}

std::vector<std::string> dropOwnOutputs(std::vector<std::string> sources, const std::set<std::string>& own) {
  std::erase_if(sources, [&own](const std::string& s) {
    const size_t open = s.find(" (");
    if (open == std::string::npos) return false;
    std::string_view part = std::string_view(s).substr(open + 2);
    if (part.ends_with(')')) part.remove_suffix(1);
    return own.contains(std::string(part));
  });
  return sources;
}

// ---- the handlers ----

void Dashboard::routesNDI(httpp::RouterGroup& g) {
  route(g, "GET", "/ndi", &Dashboard::onNDI);
  route(g, "POST", "/ndi/test", &Dashboard::onNDITest);
  route(g, "GET", "/ndi/sources", &Dashboard::onNDISources);
  route(g, "POST", "/streampaths/ndi", &Dashboard::onStreamPathsNDI, true);
  route(g, "POST", "/streampaths/ndiinput", &Dashboard::onStreamPathsNDIInput, true);
  route(g, "GET", "/streampaths/slate", &Dashboard::onStreamPathsSlateGet);
  route(g, "POST", "/streampaths/slate", &Dashboard::onStreamPathsSlate, true);
}

common::Task<void> Dashboard::onNDI(Context& ctx) {
  std::string detect;
  if (auto q = common::ParseQuery(ctx.Req.URL.RawQuery)) detect = common::QueryValue(*q, "detect").value_or("");
  defs::JSON out = defs::JSON::object();
  out["status"] = Parent->NDIStatus();
  defs::JSON formats = defs::JSON::array({"source"});
  for (const auto& f : ndi::proto::Formats()) formats.push_back(std::string(f.Name));
  out["formats"] = std::move(formats);
  if (!detect.empty()) out["detection"] = co_await Parent->NDIDetect(detect == "refresh");
  co_await writeJSON(ctx, 200, out);
}

common::Task<void> Dashboard::onNDITest(Context& ctx) {
  Log(logger::Level::Info, "NDI test source started by %s", ctx.Req.RemoteAddr);
  auto result = co_await Parent->NDITestSource();
  if (!result) {
    co_await writeError(ctx, 400, result.error());
    co_return;
  }
  const defs::JSON& r = *result;
  if (r.value("ok", false)) {
    events_.Add(logger::Level::Info,
                common::Sprintf("NDI test: the source \"%s\" was received (%dx%d, %.2f fps)", r.value("source", ""),
                                r.value("width", int64_t{0}), r.value("height", int64_t{0}), r.value("fps", 0.0)));
  } else {
    events_.Add(logger::Level::Warn, "NDI test failed: " + r.value("error", std::string()));
  }
  co_await writeJSON(ctx, 200, r);
}

common::Task<void> Dashboard::onStreamPathsNDI(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeNDIRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  const auto c = Parent->APIConfigSnapshot();
  if (!isConfiguredPath(c.get(), req->name)) {
    co_await writeError(ctx, 400, common::Error(common::Sprintf("path '%s' not found", req->name)));
    co_return;
  }
  auto change = ndiChange(*req, [&c](std::string_view n) { return isConfiguredPath(c.get(), n); });
  if (!change) {
    co_await writeError(ctx, 400, change.error());
    co_return;
  }
  if (change->live.empty()) {
    co_await writeError(ctx, 400, common::Error("nothing to change"));
    co_return;
  }
  if (auto st = co_await setPathFieldsCtx(req->name, std::move(change->live), std::move(change->file)); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  std::string changes;
  for (const auto& t : change->texts) changes += (changes.empty() ? "" : ", ") + t;
  Log(logger::Level::Info, "path '%s': %s by %s", req->name, changes, ctx.Req.RemoteAddr);
  events_.Add(logger::Level::Info, common::Sprintf("path \"%s\": %s", req->name, changes));
  co_await writeOK(ctx);
}

common::Task<void> Dashboard::onNDISources(Context& ctx) {
  const auto c = Parent->APIConfigSnapshot();
  auto program = NDIWorkerProgram.empty() ? conf::Executable() : common::Result<std::string>(NDIWorkerProgram);
  if (!program) {
    co_await writeError(ctx, 500, program.error());
    co_return;
  }
  platform::ChildOutput::Options o;
  o.Argv = {*program};
  const conf::Conf none;
  for (auto& a : ndiSourcesArgs(c ? *c : none)) o.Argv.push_back(std::move(a));
  o.Env = platform::EnvironmentWith({"NORIX_CHILD=1"});
  o.AboveNormal = true;
  // The run ends with its limit, the request's client or the dashboard.
  o.Stop = closing_;
  o.TimeLimit = kNDISourcesLimit;
  o.Clock = &clock();
  std::string output;
  common::Error failed("");
  bool ran = false;
  if (auto child = platform::ChildOutput::Start(co_await common::asio::this_coro::executor, std::move(o)); !child) {
    failed = child.error();
  } else {
    auto run = [&output](platform::ChildOutput& p) -> common::Task<int> {
      while (auto line = co_await p.ReadLine()) {
        if (output.size() + line->size() < kMaxNDISourcesOutput) output += *line + "\n";
      }
      co_return co_await p.Wait();
    };
    auto done = co_await (run(**child) || httpp::ClientGone(ctx.Req));
    if (done.index() != 0) co_return;  // the client left: nobody to answer
    const int code = std::get<0>(done);
    ran = code == 0;
    if (!ran) failed = common::Error((*child)->TimedOut() ? std::string("signal: killed") : ndiRunError(code));
  }
  if (!ran && conf::unicode::TrimSpace(output).empty()) {
    co_await writeError(ctx, 500, common::Errorf("unable to look for NDI sources: %w", failed));
    co_return;
  }
  auto result = decodeNDISources(output);
  if (!result) {
    co_await writeError(ctx, 500, result.error());
    co_return;
  }
  defs::JSON out = defs::JSON::object();
  out["sources"] = c ? dropOwnOutputs(std::move(result->sources), ownNDIOutputs(*c)) : std::move(result->sources);
  out["error"] = result->error;
  co_await writeJSON(ctx, 200, out);
}

common::Task<void> Dashboard::onStreamPathsNDIInput(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  std::string name;
  std::string source;
  auto obj = requestObject(*body, "ndiInputRequest");
  common::Status st = common::Ok();
  if (!obj) st = common::Fail(std::move(obj.error()));
  if (st) st = requestMember(*obj, "name", name);
  if (st) st = requestMember(*obj, "source", source);
  if (!st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  const auto c = Parent->APIConfigSnapshot();
  if (!isConfiguredPath(c.get(), name)) {
    co_await writeError(ctx, 400, common::Error(common::Sprintf("path '%s' not found", name)));
    co_return;
  }
  const conf::Path& p = c->Paths.at(name);
  if (!source.empty() && (p.Source != "publisher" || p.Edge)) {
    co_await writeError(ctx, 400, common::Error("this path receives its feed from elsewhere (VPS edge or a source)"));
    co_return;
  }
  nlohmann::json live = nlohmann::json::object();
  nlohmann::json file = nlohmann::json::object();
  live["ndiInput"] = source;
  if (source.empty()) {
    // Takes away the worker command that the configuration derived.
    live["runOnInit"] = "";
    live["runOnInitRestart"] = false;
  }
  file["ndiInput"] = source.empty() ? nlohmann::json(nullptr) : nlohmann::json(source);
  if (auto done = co_await setPathFieldsCtx(name, std::move(live), std::move(file)); !done) {
    co_await writeError(ctx, 400, done.error());
    co_return;
  }
  const std::string what = source.empty() ? std::string("no longer receives an NDI source")
                                          : common::Sprintf("now receives the NDI source \"%s\"", source);
  Log(logger::Level::Info, "path '%s' %s (by %s)", name, what, ctx.Req.RemoteAddr);
  events_.Add(logger::Level::Info, common::Sprintf("path \"%s\" %s", name, what));
  co_await writeOK(ctx);
}

}  // namespace velm::dashboard
