#include "internal/pprof/pprof.hpp"

#include <charconv>
#include <thread>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "common/url.hpp"
#include "platform/profiler/profiler.hpp"

namespace velm::pprof {

namespace httpp = protocols::httpp;

namespace {

// The largest symbol request read.
constexpr size_t kMaxSymbolBody = 1 << 20;

constexpr std::string_view kIndex = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
Types of profiles available:
<table>
<thead><td>Count</td><td>Profile</td></thead>
<tr><td>-</td><td><a href="allocs">allocs</a></td></tr>
<tr><td>-</td><td><a href="block">block</a> (not supported)</td></tr>
<tr><td>-</td><td><a href="cmdline">cmdline</a></td></tr>
<tr><td>-</td><td><a href="goroutine">goroutine</a></td></tr>
<tr><td>-</td><td><a href="heap">heap</a></td></tr>
<tr><td>-</td><td><a href="mutex">mutex</a> (not supported)</td></tr>
<tr><td>-</td><td><a href="profile">profile</a></td></tr>
<tr><td>-</td><td><a href="symbol">symbol</a></td></tr>
<tr><td>-</td><td><a href="threadcreate">threadcreate</a></td></tr>
<tr><td>-</td><td><a href="trace">trace</a> (not supported)</td></tr>
</table>
<ul>
<li><div class=profile-name>allocs: </div> the allocator's statistics</li>
<li><div class=profile-name>goroutine: </div> the stacks of every thread of the server</li>
<li><div class=profile-name>heap: </div> the allocator's statistics</li>
<li><div class=profile-name>profile: </div> CPU profile over the seconds given by the "seconds" parameter (30 by default); read it with google-pprof</li>
<li><div class=profile-name>threadcreate: </div> the threads of the server</li>
</ul>
</body>
</html>
)";

common::Task<void> text(httpp::Context& ctx, int status, std::string_view body) {
  ctx.Writer.Header().Set("X-Content-Type-Options", "nosniff");
  (void)co_await ctx.Writer.Respond(status, "text/plain; charset=utf-8", body);
}

}  // namespace

struct PPROF::Shared {
  std::mutex mu;
  bool closing = false;
  // The wait of the running CPU profile, which Close ends early.
  std::shared_ptr<common::asio::steady_timer> timer;
};

std::string SymbolAnswer(std::string_view words, const std::function<std::string(uintptr_t)>& lookup) {
  std::string out = "num_symbols: 1\n";
  while (!words.empty()) {
    const size_t plus = words.find('+');
    std::string_view w = words.substr(0, plus);
    words = plus == std::string_view::npos ? std::string_view() : words.substr(plus + 1);
    uint64_t pc = 0;
    int base = 10;
    if (w.starts_with("0x") || w.starts_with("0X")) {
      w.remove_prefix(2);
      base = 16;
    }
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), pc, base);
    if (ec != std::errc() || end != w.data() + w.size() || pc == 0) continue;
    const std::string name = lookup(static_cast<uintptr_t>(pc));
    if (!name.empty()) out += common::Sprintf("0x%x %s\n", pc, name);
  }
  return out;
}

PPROF::PPROF() : shared_(std::make_shared<Shared>()) {}

PPROF::~PPROF() { Close(); }

common::Status PPROF::Initialize() {
  router_.SetTrustedProxies(TrustedProxies);
  router_.Use(httpp::PreflightStep("OPTIONS, GET", "Authorization"));
  router_.Use([this](httpp::Context& ctx) -> common::Task<void> {
    if (!co_await httpp::AuthenticateStep(ctx, AuthManager, conf::AuthAction("pprof"), "", *this, AuthErrorDelay)) {
      co_return;
    }
    co_await ctx.Next();
  });
  auto g = router_.Group("/debug/pprof");
  g.GET("/", [](httpp::Context& ctx) -> common::Task<void> {
    (void)co_await ctx.Writer.Respond(200, "text/html; charset=utf-8", kIndex);
  });
  g.GET("/cmdline", [](httpp::Context& ctx) -> common::Task<void> {
    std::string body;
    for (const auto& a : platform::CommandLine()) {
      if (!body.empty()) body += '\0';
      body += a;
    }
    co_await text(ctx, 200, body);
  });
  g.GET("/profile", [this](httpp::Context& ctx) { return onProfile(ctx); });
  g.GET("/symbol", [this](httpp::Context& ctx) { return onSymbol(ctx); });
  g.POST("/symbol", [this](httpp::Context& ctx) { return onSymbol(ctx); });
  g.GET("/goroutine", [this](httpp::Context& ctx) { return onStacks(ctx); });
  g.GET("/threadcreate", [this](httpp::Context& ctx) { return onThreads(ctx); });
  for (const char* route : {"/heap", "/allocs"}) {
    g.GET(route, [](httpp::Context& ctx) -> common::Task<void> {
      co_await text(ctx, 200, "allocator statistics:\n" + platform::AllocatorStats());
    });
  }
  for (const char* route : {"/trace", "/block", "/mutex"}) {
    const std::string what = std::string(route).substr(1);
    g.GET(route, [what](httpp::Context& ctx) -> common::Task<void> {
      co_await text(ctx, 501, "profile not supported: " + what + " is not measured by this server\n");
    });
  }

  if (auto st = httpServer_.Start(*this, "pprof_server_conn", router_.AsHandler(), this); !st) return st;
  closed_ = false;
  return common::Ok();
}

void PPROF::Close() {
  if (closed_) return;
  closed_ = true;
  Log(logger::Level::Info, "closing");
  {
    std::lock_guard lock(shared_->mu);
    shared_->closing = true;
    if (shared_->timer) {
      auto timer = shared_->timer;
      common::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }
  }
  httpServer_.Close();
  Log(logger::Level::Debug, "closed");
}

bool PPROF::Enabled(logger::Level level) const { return Parent != nullptr && Parent->Enabled(level); }

void PPROF::LogText(logger::Level level, std::string_view t) {
  if (Parent == nullptr) return;
  std::string line = "[pprof] ";
  line += t;
  Parent->LogText(level, line);
}

common::Task<void> PPROF::onProfile(httpp::Context& ctx) {
  auto query = common::ParseQuery(ctx.Req.URL.RawQuery);
  const std::string raw = query ? common::QueryValue(*query, "seconds").value_or("") : "";
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), seconds);
  if (ec != std::errc() || end != raw.data() + raw.size() || seconds <= 0) seconds = 30;
  if (seconds > kMaxProfileSeconds) {
    co_await text(ctx, 400,
                  common::Sprintf("profile duration of %d seconds exceeds the limit of %d seconds\n", seconds,
                                  kMaxProfileSeconds));
    co_return;
  }
  auto prof = platform::CPUProfile::Start();
  if (!prof) {
    co_await text(ctx, 409, "could not enable CPU profiling: " + std::string(prof.error().Message()) + "\n");
    co_return;
  }
  Log(logger::Level::Debug, "CPU profile started for %d seconds", seconds);
  auto timer = std::make_shared<common::asio::steady_timer>(co_await common::asio::this_coro::executor,
                                                            std::chrono::seconds(seconds));
  bool closing = false;
  {
    std::lock_guard lock(shared_->mu);
    closing = shared_->closing;
    if (!closing) shared_->timer = timer;
  }
  if (!closing) {
    boost::system::error_code wait_ec;
    co_await timer->async_wait(common::asio::redirect_error(common::asio::use_awaitable, wait_ec));
    std::lock_guard lock(shared_->mu);
    shared_->timer.reset();
  }
  auto bytes = (*prof)->Stop();
  if (!bytes) {
    co_await text(ctx, 500, "could not take the CPU profile: " + std::string(bytes.error().Message()) + "\n");
    co_return;
  }
  ctx.Writer.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  ctx.Writer.Header().Set("X-Content-Type-Options", "nosniff");
  (void)co_await ctx.Writer.Respond(200, "application/octet-stream", *bytes);
}

common::Task<void> PPROF::onSymbol(httpp::Context& ctx) {
  std::string words = ctx.Req.URL.RawQuery;
  if (ctx.Req.Method == "POST") {
    auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxSymbolBody);
    if (!body) {
      co_await text(ctx, 400, std::string(body.error().Message()) + "\n");
      co_return;
    }
    words = std::move(*body);
  }
  std::string answer;
  auto lookup = [&answer, &words] { answer = SymbolAnswer(words, platform::SymbolName); };
  co_await common::OffPool(std::move(lookup));
  co_await text(ctx, 200, answer);
}

common::Task<void> PPROF::onStacks(httpp::Context& ctx) {
  common::Result<std::vector<platform::ThreadInfo>> threads = common::Fail("not taken");
  std::string body;
  auto take = [&threads, &body] {
    threads = platform::Threads(true);
    if (!threads) return;
    body = common::Sprintf("threads: total %d\n", threads->size());
    for (const auto& t : *threads) {
      body += common::Sprintf("\nthread %d [%s]:\n", t.ID, t.Name);
      for (auto pc : t.Stack) {
        const std::string name = platform::SymbolName(pc);
        body += common::Sprintf("#\t0x%x\t%s\n", static_cast<uint64_t>(pc), name.empty() ? "?" : name);
      }
    }
  };
  co_await common::OffPool(std::move(take));
  if (!threads) {
    co_await text(ctx, 500, std::string(threads.error().Message()) + "\n");
    co_return;
  }
  co_await text(ctx, 200, body);
}

common::Task<void> PPROF::onThreads(httpp::Context& ctx) {
  auto threads = platform::Threads(false);
  if (!threads) {
    co_await text(ctx, 500, std::string(threads.error().Message()) + "\n");
    co_return;
  }
  std::string body = common::Sprintf("threadcreate profile: total %d\n", threads->size());
  for (const auto& t : *threads) body += common::Sprintf("%d %s\n", t.ID, t.Name);
  co_await text(ctx, 200, body);
}

}  // namespace velm::pprof
