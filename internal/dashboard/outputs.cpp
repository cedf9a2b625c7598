// The outputs page: the mosaic's settings and state, the check and save of
// a new choice, and QR codes of stream links.
#include <set>

#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/mosaic.hpp"
#include "internal/dashboard/qrcode.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

// The QR code's picture, and the longest link it takes.
constexpr int kQRSize = 280;
// The limit counts bytes and is inclusive: a link of 512 bytes passes and one of 513 is refused.
constexpr size_t kMaxQRText = 512;
constexpr std::string_view kQRSchemes[] = {"rtsp://",  "rtsps://", "srt://",  "rtmp://",
                                           "rtmps://", "http://",  "https://"};

bool qrLink(std::string_view text) {
  if (text.size() > kMaxQRText) return false;
  for (auto scheme : kQRSchemes) {
    if (text.starts_with(scheme)) return true;
  }
  return false;
}

bool configured(const std::vector<streamPath>& paths, std::string_view name) {
  return std::any_of(paths.begin(), paths.end(), [&](const streamPath& p) { return p.Name == name; });
}

}  // namespace

void Dashboard::routesOutputs(httpp::RouterGroup& g) {
  route(g, "GET", "/outputs", &Dashboard::onOutputs);
  route(g, "POST", "/outputs/mosaic", &Dashboard::onOutputsMosaic);
  route(g, "GET", "/outputs/qr.png", &Dashboard::onOutputsQR);
}

// The controller's own encoder name wins. Only when it has none and the mosaic is not off does the
// cached name fill in, and Hardware is then derived from that same name so the two agree.
mosaicStatus Dashboard::mosaicStatusView() {
  mosaicStatus st = mosaic_->ctl.status();
  if (st.Encoder.empty() && st.State != "off") {
    // The cache's lock is never held through a probe: this never waits.
    std::lock_guard lock(mosaic_->encMutex);
    st.Encoder = mosaic_->encoder;
    st.Hardware = mosaicHardware(st.Encoder);
  }
  return st;
}

common::Task<void> Dashboard::onOutputs(Context& ctx) {
  // The settings are loaded through the pool so that the load does not hold up the coroutine's
  // thread.
  const mosaicSettings s = co_await common::OffPool([this] { return loadMosaicSettings(); });
  const auto [online, sound] = co_await mosaicOnline();
  defs::JSON out = defs::JSON::object();
  out["settings"] = s.MarshalJSON();
  out["status"] = mosaicStatusView().MarshalJSON();
  out["path"] = "multiview";
  out["online"] = online.contains("multiview");
  defs::JSON sources = defs::JSON::array();
  // Without a configuration snapshot the loop is skipped and "sources" stays an empty array, not
  // null.
  if (const auto c = Parent->APIConfigSnapshot()) {
    for (const auto& p : configuredPaths(*c)) {
      defs::JSON j = defs::JSON::object();
      j["name"] = p.Name;
      j["label"] = p.Label;
      j["kind"] = p.Kind;
      j["online"] = online.contains(p.Name);
      sources.push_back(std::move(j));
    }
  }
  out["sources"] = std::move(sources);
  out["sizes"] = mosaicSizeNames();
  out["maxTiles"] = kMosaicMaxTiles;
  co_await writeJSON(ctx, 200, out);
}

// The checks run in a fixed order and the first that fails writes its answer and returns, so
// nothing is saved unless all of them pass.
common::Task<void> Dashboard::onOutputsMosaic(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  // 1. The body.
  auto req = decodeMosaicRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  // 2. The size.
  if (!mosaicSizes().contains(req->Size)) {
    co_await writeError(ctx, 400, common::Error("invalid size"));
    co_return;
  }
  // 3-5. The sources, once each, all configured, at most 16; the sound.
  const auto c = Parent->APIConfigSnapshot();
  // No snapshot counts as no configured path: a source or sound that is named is then refused as
  // not found.
  const std::vector<streamPath> paths = c ? configuredPaths(*c) : std::vector<streamPath>();
  std::vector<std::string> sources;
  std::set<std::string> seen;
  for (const auto& name : req->Sources) {
    // A repeated name is dropped before the lookup and keeps its first place: a, b, a becomes a,
    // b. The limit below therefore counts distinct sources, and 17 names with one repeat still
    // fit.
    if (!seen.insert(name).second) continue;
    if (!configured(paths, name)) {
      co_await writeError(ctx, 400, common::Error(common::Sprintf("source '%s' not found", name)));
      co_return;
    }
    sources.push_back(name);
  }
  if (sources.size() > kMosaicMaxTiles) {
    co_await writeError(
        ctx, 400,
        common::Error(common::Sprintf("the mosaic shows at most %d sources", static_cast<int>(kMosaicMaxTiles))));
    co_return;
  }
  // An empty sound passes. A named one must be configured but need not be among the chosen
  // sources.
  if (!req->Sound.empty() && !configured(paths, req->Sound)) {
    co_await writeError(ctx, 400, common::Error(common::Sprintf("source '%s' not found", req->Sound)));
    co_return;
  }
  // 6. The RTSP server, for a mosaic that is on.
  if (req->On && (!c || !c->RTSP)) {
    co_await writeError(ctx, 400, common::Error("the mosaic needs the RTSP server: turn it on in Settings"));
    co_return;
  }
  mosaicSettings next;
  next.On = req->On;
  next.Sources = std::move(sources);
  next.Size = req->Size;
  next.Sound = req->Sound;
  // The lambda takes its own copy of the settings, as the log line and the answer below still read
  // next after the save.
  auto save = [this, next] { return saveMosaicSettings(next); };
  auto st = co_await common::OffPool(save);
  if (!st) {
    co_await writeError(ctx, 500, st.error());
    co_return;
  }
  // Two sources a and b give "[a b]", none gives "[]".
  std::string list = "[";
  for (size_t i = 0; i < next.Sources.size(); ++i) list += (i > 0 ? " " : "") + next.Sources[i];
  list += "]";
  Log(logger::Level::Info, "mosaic settings changed by %s: on=%v sources=%s size=%s sound=%q", ctx.Req.RemoteAddr,
      next.On, list, next.Size, next.Sound);
  defs::JSON out = defs::JSON::object();
  out["settings"] = next.MarshalJSON();
  co_await writeJSON(ctx, 200, out);
}

common::Task<void> Dashboard::onOutputsQR(Context& ctx) {
  std::string text;
  // A query that does not parse or has no "text" leaves the text empty, and the link check turns
  // that into a 400.
  if (auto q = common::ParseQuery(ctx.Req.URL.RawQuery)) text = common::QueryValue(*q, "text").value_or("");
  if (!qrLink(text)) {
    co_await writeError(ctx, 400, common::Error("invalid link"));
    co_return;
  }
  auto encode = [text] { return qrPNG(text, kQRSize); };
  auto png = co_await common::OffPool(encode);
  if (!png) {
    co_await writeError(ctx, 500, png.error());
    co_return;
  }
  auto& h = ctx.Writer.Header();
  h.Set("Cache-Control", "no-store");
  h.Set("Content-Type", "image/png");
  h.Set("Content-Length", std::to_string(png->size()));
  ctx.Writer.WriteHeader(200);
  (void)co_await ctx.Writer.Write(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
}

}  // namespace velm::dashboard
