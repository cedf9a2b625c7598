// Record settings: the route that changes the recording settings of one path
// or of every path, live and in each path's entry of the file.
#include "internal/dashboard/rec_settings.hpp"

#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/duration.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/dashboard/dashboard.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

using conf::jsonwrapper::JSON;

// Both limits belong to the range. The same text also answers a segment length that does not
// parse.
constexpr std::string_view kSegmentRange = "a file must last between 1 minute and 24 hours";
constexpr std::string_view kSRTBufferRange = "the resend buffer must be between 0 (automatic) and 8 seconds";

// A text field: none when missing or null.
common::Status recSettingsText(const JSON& obj, const char* key, std::optional<std::string>& dst) {
  // A missing or null key leaves the target as it was, which recordSettingsValues reads as no
  // change; a value that cannot be decoded as text is an error.
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return common::Ok();
  std::string v;
  if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, v, key); !st) return st;
  dst = std::move(v);
  return common::Ok();
}

}  // namespace

// The parser's signed count is taken as nanoseconds, so "1.5h" becomes 5,400,000,000,000. The sign
// is tested apart from zero_ok, so a negative text fails even where zero is allowed.
common::Result<std::chrono::nanoseconds> parseRecDuration(std::string_view text, bool zero_ok) {
  const auto d = conf::ParseStandardDuration(text);
  if (!d || *d < 0 || (*d == 0 && !zero_ok)) return common::Fail(common::Sprintf("invalid duration '%s'", text));
  return std::chrono::nanoseconds(*d);
}

// Only the JSON shape and types are checked here; ranges and format names are left to
// recordSettingsValues. A body of plain null gives a request with no field set, which the route
// answers with OK.
common::Result<recordSettingsRequest> decodeRecordSettings(std::string_view body) {
  auto value = conf::jsonwrapper::Parse(body);
  if (!value) return common::Fail(value.error());
  recordSettingsRequest r;
  if (value->is_null()) return r;
  if (!value->is_object()) return common::Fail(conf::jsonwrapper::detail::TypeError(*value, "", "recSettingsRequest"));
  const JSON& obj = *value;
  if (const auto it = obj.find("name"); it != obj.end()) {
    if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, r.name, "name"); !st) return common::Fail(st.error());
  }
  if (const auto it = obj.find("all"); it != obj.end()) {
    if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, r.all, "all"); !st) return common::Fail(st.error());
  }
  for (auto [key, dst] : {std::pair{"deleteAfter", &r.deleteAfter}, std::pair{"segmentDuration", &r.segmentDuration},
                          std::pair{"format", &r.format}, std::pair{"srtBuffer", &r.srtBuffer}}) {
    if (auto st = recSettingsText(obj, key, *dst); !st) return common::Fail(st.error());
  }
  return r;
}

common::Result<nlohmann::json> recordSettingsValues(const recordSettingsRequest& r) {
  using namespace std::chrono_literals;
  nlohmann::json values = nlohmann::json::object();
  if (r.deleteAfter) {
    auto d = parseRecDuration(*r.deleteAfter, true);
    if (!d) return common::Fail(d.error());
    values["recordDeleteAfter"] = durationText(*d);
  }
  if (r.segmentDuration) {
    auto d = parseRecDuration(*r.segmentDuration, false);
    // The parse result is tested first because *d may be read only on success. "59s" and the
    // unreadable "1d" therefore end in the same message.
    if (!d || *d < 1min || *d > 24h) return common::Fail(std::string(kSegmentRange));
    values["recordSegmentDuration"] = durationText(*d);
  }
  if (r.format) {
    if (*r.format != "fmp4" && *r.format != "mpegts") return common::Fail("invalid format");
    values["recordFormat"] = *r.format;
  }
  if (r.srtBuffer) {
    auto d = parseRecDuration(*r.srtBuffer, true);
    if (!d) return common::Fail(d.error());
    // Unlike the segment length, an unreadable text keeps the parser's own message here; only a
    // value above the limit gets the range text. "8s" passes, "8.5s" does not.
    if (*d > 8s) return common::Fail(std::string(kSRTBufferRange));
    values["srtBuffer"] = durationText(*d);
  }
  return values;
}

std::string valuesText(const nlohmann::json& values) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : values.items()) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    out += value.is_string() ? value.get<std::string>() : conf::jsonwrapper::Dump(value);
  }
  out += ']';
  return out;
}

// The whole request is decoded and checked before a path is looked up or written, so a refused
// field changes nothing.
common::Task<void> Dashboard::onRecordSettings(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeRecordSettings(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  auto values = recordSettingsValues(*req);
  if (!values) {
    co_await writeError(ctx, 400, values.error());
    co_return;
  }
  // This comes before the name lookup, so a request without fields gets OK even when its name
  // matches no path.
  if (values->empty()) {
    co_await writeOK(ctx);
    co_return;
  }
  std::vector<std::string> targets;
  // The names are copied because the snapshot is released at the end of this block, while the loop
  // below still suspends. Without a snapshot the list stays empty.
  if (auto c = Parent->APIConfigSnapshot()) {
    for (const auto& p : configuredPaths(*c)) {
      if (req->all || p.Name == req->name) targets.push_back(p.Name);
    }
  }
  // Only a request for a single path needs a match; "all" with no configured path falls through to
  // OK.
  if (!req->all && targets.empty()) {
    co_await writeError(ctx, 400, common::Error(common::Sprintf("path '%s' not found", req->name)));
    co_return;
  }
  // Paths are changed one after another, and the first refusal ends the loop: those before it have
  // already been changed, those after it are not tried.
  for (const auto& name : targets) {
    if (auto st = co_await setPathFieldsCtx(name, *values, *values); !st) {
      co_await writeError(ctx, 400, common::Error(common::Errorf("%s: %w", name, st.error())));
      co_return;
    }
  }
  const std::string which = req->all ? std::string("all the sources") : "the source " + req->name;
  Log(logger::Level::Info, "record settings of %s changed by %s: %s", which, ctx.Req.RemoteAddr, valuesText(*values));
  co_await writeOK(ctx);
}

}  // namespace velm::dashboard
