// The update controls: the self-updater's state, a check now, and the
// install of a verified download.
#include <nlohmann/json.hpp>

#include "common/format.hpp"
#include "internal/dashboard/dashboard.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

// How the updater's state writes a date it does not have.
constexpr std::string_view kUnsetDate = "0001-01-01T00:00:00Z";

// The updater's state while updates are off: the running version, every
// other key false, zero or empty.
defs::JSON offState(const std::string& version) {
  defs::JSON s = defs::JSON::object();
  s["enabled"] = false;
  s["current"] = version;
  s["latest"] = "";
  s["notes"] = "";
  s["date"] = kUnsetDate;
  s["checking"] = false;
  s["downloading"] = false;
  s["ready"] = false;
  s["size"] = 0;
  s["received"] = 0;
  s["error"] = "";
  s["lastCheck"] = kUnsetDate;
  return s;
}

}  // namespace

void Dashboard::routesSettings(httpp::RouterGroup& g) {
  route(g, "GET", "/settings", &Dashboard::onSettingsGet);
  route(g, "POST", "/settings", &Dashboard::onSettingsPost);
  route(g, "POST", "/password", &Dashboard::onPassword, true);
  route(g, "POST", "/import", &Dashboard::onImport, true);
  route(g, "GET", "/update", &Dashboard::onUpdate);
  route(g, "POST", "/update/check", &Dashboard::onUpdateCheck);
  route(g, "POST", "/update/install", &Dashboard::onUpdateInstall);
}

common::Task<void> Dashboard::onUpdate(Context& ctx) {
  auto up = Updater ? Updater() : nullptr;
  if (!up) {
    co_await writeJSON(ctx, 200, offState(Version));
    co_return;
  }
  ctx.Abort();
  (void)co_await ctx.Writer.Respond(200, "application/json; charset=utf-8", up->StateJSON());
}

common::Task<void> Dashboard::onUpdateCheck(Context& ctx) {
  auto up = Updater ? Updater() : nullptr;
  if (!up) {
    co_await writeError(ctx, 400, common::Error("updates are off (updateCheck in the configuration)"));
    co_return;
  }
  // The whole check, a download included, runs in this request.
  if (auto st = co_await up->Check(); !st) {
    co_await writeError(ctx, 502, st.error());
    co_return;
  }
  ctx.Abort();
  (void)co_await ctx.Writer.Respond(200, "application/json; charset=utf-8", up->StateJSON());
}

common::Task<void> Dashboard::onUpdateInstall(Context& ctx) {
  auto up = Updater ? Updater() : nullptr;
  if (!up) {
    co_await writeError(ctx, 400, common::Error("no update is ready"));
    co_return;
  }
  const std::string latest = up->Latest();
  if (auto st = co_await up->Install(); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  events_.Add(logger::Level::Info,
              common::Sprintf("update to %s installed by %s: restarting", latest, ctx.Req.RemoteAddr));
  co_await writeOK(ctx);
}

}  // namespace velm::dashboard
