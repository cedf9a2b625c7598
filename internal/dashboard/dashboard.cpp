#include "internal/dashboard/dashboard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "common/runtime.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/dashboard/rec_helpers.hpp"
#include "internal/dashboard/rec_services.hpp"
#include "internal/protocols/httpp/serve_content.hpp"
#include "internal/restrictnetwork/restrictnetwork.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

}  // namespace

Dashboard::Dashboard() : mosaic_(std::make_unique<mosaicState>()), closing_(std::make_shared<common::Signal>()) {}

Dashboard::~Dashboard() { Close(); }

bool Dashboard::Enabled(logger::Level level) const { return Parent != nullptr && Parent->Enabled(level); }

void Dashboard::LogText(logger::Level level, std::string_view text) {
  if (Parent == nullptr) return;
  std::string line = "[dashboard] ";
  line += text;
  Parent->LogText(level, line);
}

std::string Dashboard::LocalURL() const {
  const auto split = restrictnetwork::SplitHostPort(Address);
  return std::string(Encryption ? "https" : "http") + "://localhost:" + (split ? split->second : std::string()) + "/";
}

void Dashboard::route(httpp::RouterGroup& g, const char* method, std::string_view path, Handler h, bool main) {
  auto chain = g.Group("");
  if (std::string_view(method) != "GET") chain.Use([this](Context& ctx) { return middlewareCSRF(ctx); });
  if (main) chain.Use([this](Context& ctx) { return middlewareMain(ctx); });
  chain.Handle(method, path, [this, h](Context& ctx) { return (this->*h)(ctx); });
}

common::Status Dashboard::Initialize() {
  if (Runtime == nullptr || Parent == nullptr) return common::Fail("dashboard: runtime or parent missing");

  // 1-4. Sessions and this run's name, the lock-out, the events hub and the
  // wake-up queues (members), the context.
  sessions_ = std::make_unique<sessionStore>(wall());
  instanceID_ = newSessionID().substr(0, 16);
  limiter_ = std::make_unique<loginLimiter>(wall());

  // 5. The web app.
  auto web = StaticFS::Embedded().Sub("static");
  if (!web) return common::Fail(web.error());
  static_ = std::move(*web);

  // 6-7. The router takes no client address from forwarding headers (no
  // trusted proxy): the loopback test and the lock-out see the connection's
  // own peer.
  router_.GET("/", [this](Context& ctx) { return onIndex(ctx); });
  for (const char* m : {"GET", "HEAD"}) {
    router_.Handle(m, "/static/*filepath", [this](Context& ctx) { return onStatic(ctx); });
  }
  router_.GET("/api/session", [this](Context& ctx) { return onSession(ctx); });
  {
    auto origin = router_.Group("");
    origin.Use([this](Context& ctx) { return middlewareCSRF(ctx); });
    origin.POST("/api/login", [this](Context& ctx) { return onLogin(ctx); });
    origin.POST("/api/logout", [this](Context& ctx) { return onLogout(ctx); });
  }
  auto api = router_.Group("/api");
  api.Use([this](Context& ctx) { return middlewareAuth(ctx); });
  // The page families, in their order; each registers its own routes.
  routesOverview(api);
  routesPaths(api);
  routesRecMarks(api);
  routesRecordings(api);
  routesThumbs(api);
  routesRecorder(api);
  routesSettings(api);
  routesPresets(api);
  routesApp(api);
  routesHealth(api);
  routesLevels(api);
  routesClips(api);
  routesMonitor(api);
  routesLiveThumbs(api);
  routesNDI(api);
  routesStorage(api);
  routesServices(api);
  routesPlayerGrid(api);
  routesOutputs(api);
  routesInputs(api);

  // Exports that a stop cut short are marked before the listener opens, so
  // that no export a request starts meanwhile is taken for one of them.
  interruptedExports();
  // Temporary files that an interrupted session ZIP of an earlier version
  // left behind: once, before the schedule loop starts and before any
  // download can begin.
  if (const auto c = Parent->APIConfigSnapshot()) removeZipTemps(recordingsDir(*c));

  // 8. The listener: no allowed origin, so a POST that a browser marks as
  // same-site or cross-site is refused before any route.
  httpServer_.Runtime = Runtime;
  httpServer_.Address = Address;
  httpServer_.ReadTimeout = ReadTimeout;
  httpServer_.WriteTimeout = WriteTimeout;
  httpServer_.Encryption = Encryption;
  httpServer_.ServerCert = ServerCert;
  httpServer_.ServerKey = ServerKey;
  httpServer_.ShutdownTimeout = ShutdownTimeout;
  httpServer_.Handler = router_.AsHandler();
  httpServer_.Parent = this;
  if (auto st = httpServer_.Initialize(); !st) {
    closing_->Set();
    return st;
  }

  // 9-11. The share listener and the background loops of the page
  // families start here as they join.
  startLoop([this] { return runHealth(); });
  startLoop([this] { return runHistory(); });
  startLoop([this] { return runLevels(); });
  startLoop([this] { return runMonitor(); });
  if (!PublicIPURL.empty()) startLoop([this] { return runPublicIPDetection(); });
  startLoop([this] { return runRecHealth(); });
  startLoop([this] { return runStorage(); });
  startLoop([this] { return runRecSchedule(); });
  startLoop([this] { return runRecompress(); });
  startLoop([this] { return runRecCopy(); });
  startLoop([this] { return runMosaic(); });
  // The alerts skip what the events hub holds already.
  const auto backlog = events_.Since(0);
  alertsSeen_.store(backlog.empty() ? 0 : backlog.back().ID);
  startLoop([this, after = alertsSeen_.load()] { return runAlerts(after); });

  running_ = true;
  Log(logger::Level::Info, "listener opened on %s, open %s in a browser", Address, LocalURL());
  if (Pass.Value.empty()) {
    Log(logger::Level::Warn,
        "no password is set ('dashboardPass'): the dashboard can be opened from this computer only");
  }
  return common::Ok();
}

void Dashboard::Close() {
  if (!running_) return;
  running_ = false;
  Log(logger::Level::Info, "listener is closing");
  closing_->Set();
  goLivePoke_.Close();
  mosaicApply_.Close();
  httpServer_.Close();
  loops_.WaitBlocking();
}

void Dashboard::startLoop(std::function<common::Task<void>()> body) {
  loops_.Add();
  common::asio::co_spawn(Runtime->MakeStrand(), std::move(body), [this](std::exception_ptr) { loops_.Done(); });
}

common::Task<void> Dashboard::writeJSON(Context& ctx, int status, const defs::JSON& body) {
  co_await writeJSONText(ctx, status, conf::jsonwrapper::Dump(body));
}

common::Task<void> Dashboard::writeJSONText(Context& ctx, int status, std::string_view text) {
  ctx.Abort();
  (void)co_await ctx.Writer.Respond(status, kJSONType, text);
}

common::Task<void> Dashboard::writeError(Context& ctx, int status, const common::Error& err) {
  defs::JSON body = defs::JSON::object();
  body["error"] = err.Message();
  co_await writeJSON(ctx, status, body);
}

common::Task<void> Dashboard::writeOK(Context& ctx) {
  defs::JSON body = defs::JSON::object();
  body["status"] = "ok";
  co_await writeJSON(ctx, 200, body);
}

common::Task<std::optional<defs::JSON>> Dashboard::readJSONBody(Context& ctx) {
  auto text = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!text) {
    co_await writeError(ctx, 400, text.error());
    co_return std::nullopt;
  }
  auto value = conf::jsonwrapper::Parse(*text);
  if (!value) {
    co_await writeError(ctx, 400, value.error());
    co_return std::nullopt;
  }
  co_return std::move(*value);
}

common::Task<void> Dashboard::onIndex(Context& ctx) {
  auto page = static_->Open("index.html");
  if (!page) {
    co_await writeError(ctx, 500, page.error());
    co_return;
  }
  auto& h = ctx.Writer.Header();
  h.Set("Cache-Control", "no-cache");
  h.Set("X-Frame-Options", "DENY");
  (void)co_await ctx.Writer.Respond(200, "text/html; charset=utf-8", page->Data);
}

common::Task<void> Dashboard::onStatic(Context& ctx) {
  // Every answer of the group, a missing file's too, is revalidated on each
  // use.
  ctx.Writer.Header().Set("Cache-Control", "no-cache");
  auto file = static_->Open(ctx.Param("filepath"));
  if (!file) {
    (void)co_await ctx.Writer.Respond(404, "text/plain; charset=utf-8", "404 page not found");
    co_return;
  }
  ctx.Writer.Header().Set("ETag", std::string(file->ETag));
  httpp::StringContent body(file->Data);
  co_await httpp::ServeContent(ctx.Writer, ctx.Req, file->Name, std::nullopt, body);
}

}  // namespace velm::dashboard
