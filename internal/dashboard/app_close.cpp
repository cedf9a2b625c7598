// The close handshake of the app window: the web app in the window learns
// of the close guard's request by a long poll, answers "ack" at once, shows
// its own dialog and sends the operator's choice.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <charconv>
#include <nlohmann/json.hpp>

#include "common/url.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/dashboard/dashboard.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

// The longest wait of the close poll, whatever the write time-out.
constexpr std::chrono::seconds kCloseWait{25};

constexpr const char* kOnlyHere = "only from this computer";

}  // namespace

common::Result<std::pair<int64_t, std::string>> decodeCloseBody(std::string_view body) {
  auto value = conf::jsonwrapper::Parse(body);
  if (!value) return common::Fail(value.error());
  int64_t seq = 0;
  std::string action;
  if (value->is_null()) return std::pair{seq, action};
  if (!value->is_object()) return common::Fail(conf::jsonwrapper::detail::TypeError(*value, "", "closeRequest"));
  // Other keys are ignored.
  if (const auto it = value->find("seq"); it != value->end()) {
    if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, seq, "seq"); !st) return common::Fail(st.error());
  }
  if (const auto it = value->find("action"); it != value->end()) {
    if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, action, "action"); !st) return common::Fail(st.error());
  }
  return std::pair{seq, std::move(action)};
}

void Dashboard::routesApp(httpp::RouterGroup& g) {
  route(g, "GET", "/app/close-wait", &Dashboard::onAppCloseWait);
  route(g, "POST", "/app/close", &Dashboard::onAppClose);
}

common::Task<void> Dashboard::onAppCloseWait(Context& ctx) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!isLoopback(ctx.Req.RemoteAddr)) {
    co_await writeError(ctx, 403, common::Error(kOnlyHere));
    co_return;
  }
  const auto [seq, tray] = AppUI != nullptr ? AppUI->Current() : std::pair<int64_t, bool>{0, false};
  std::string now;
  std::string after_text;
  if (auto q = common::ParseQuery(ctx.Req.URL.RawQuery)) {
    now = common::QueryValue(*q, "now").value_or("");
    after_text = common::QueryValue(*q, "after").value_or("");
  }
  int64_t answer = seq;
  if (now.empty()) {
    int64_t after = 0;
    if (const auto [end, ec] = std::from_chars(after_text.data(), after_text.data() + after_text.size(), after);
        ec != std::errc() || end != after_text.data() + after_text.size() || after < 0) {
      after = 0;
    }
    answer = after;
    common::Timer limit(co_await common::asio::this_coro::executor, clock());
    limit.Reset(kCloseWait);
    if (AppUI != nullptr) {
      auto which = co_await (AppUI->WaitRequest(after) || limit.Wait() || httpp::ClientGone(ctx.Req));
      if (which.index() == 0) answer = std::get<0>(which);
    } else {
      co_await (limit.Wait() || httpp::ClientGone(ctx.Req));
    }
  }
  defs::JSON out = defs::JSON::object();
  out["seq"] = answer;
  out["tray"] = tray;
  co_await writeJSON(ctx, 200, out);
}

common::Task<void> Dashboard::onAppClose(Context& ctx) {
  if (!isLoopback(ctx.Req.RemoteAddr)) {
    co_await writeError(ctx, 403, common::Error(kOnlyHere));
    co_return;
  }
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto req = decodeCloseBody(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return;
  }
  const auto& [seq, action] = *req;
  if (action != "ack" && action != "quit" && action != "cancel" && action != "background") {
    co_await writeError(ctx, 400, common::Error("invalid action"));
    co_return;
  }
  // Whether the number is the current request is the close guard's
  // concern: it ignores answers to any other.
  if (AppUI != nullptr) AppUI->Choose(seq, action);
  co_await writeOK(ctx);
}

}  // namespace velm::dashboard
