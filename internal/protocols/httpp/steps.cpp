/*
 * Builds the middleware that answers CORS pre-flights and the check that a route awaits before
 * doing its own work. Both end a request by writing the response and aborting the context, so
 * later handlers do not run. A route must itself return when the check yields false, because by
 * then the 401 has been attempted.
 */
#include "internal/protocols/httpp/steps.hpp"

#include <memory>
#include <utility>

#include "common/format.hpp"
#include "internal/conf/ip_network.hpp"

namespace velm::protocols::httpp {

namespace {

constexpr std::string_view kAuthErrorBody = R"({"status":"error","error":"authentication error"})";

common::Task<void> RefuseUnauthorized(Context& ctx) {
  // The abort comes before the first suspension, so the context is already marked while the
  // response is being written. The write's result is dropped: the refusal stands either way.
  ctx.Abort();
  (void)co_await ctx.Writer.Respond(401, "application/json; charset=utf-8", kAuthErrorBody);
}

common::Task<void> Preflight(Context& ctx, const std::string& methods, const std::string& headers) {
  if (ctx.Req.Method == "OPTIONS" && !ctx.Req.Header.Get("Access-Control-Request-Method").empty()) {
    ctx.Writer.Header().Set("Access-Control-Allow-Methods", methods);
    ctx.Writer.Header().Set("Access-Control-Allow-Headers", headers);
    ctx.Writer.WriteHeader(204);
    ctx.Abort();
    co_return;
  }
  co_await ctx.Next();
}

}  // namespace

HandlerFunc PreflightStep(std::string allow_methods, std::string allow_headers) {
  // The coroutine takes both strings by reference, so they must outlive its suspensions. Shared
  // ownership lets copies of the handler use the same two strings.
  auto methods = std::make_shared<const std::string>(std::move(allow_methods));
  auto headers = std::make_shared<const std::string>(std::move(allow_headers));
  return [methods, headers](Context& ctx) { return Preflight(ctx, *methods, *headers); };
}

common::Task<bool> AuthenticateStep(Context& ctx, const Authenticator& authenticate, conf::AuthAction action,
                                    std::string path, logger::Writer& log, std::chrono::nanoseconds delay) {
  auth::Request req;
  req.Action = std::move(action);
  req.Path = std::move(path);
  req.Query = ctx.Req.URL.RawQuery;
  req.Credentials = std::make_shared<const auth::Credentials>(Credentials(ctx.Req));
  req.IP = conf::ParseIP(ctx.ClientIP());
  req.EnableAskCredentials = true;
  auto res = co_await authenticate(std::move(req));
  if (res) co_return true;
  if (res.error().AskCredentials) {
    ctx.Writer.Header().Set("WWW-Authenticate", common::Sprintf("Basic realm=\"%s\"", kAuthRealm));
    co_await RefuseUnauthorized(ctx);
    co_return false;
  }
  logger::InlineWriter conn_log(&log, common::Sprintf("[conn %s]", RemoteAddr(ctx)));
  // A negative delay, such as the -1 ns passed by the shorter overload, selects the default wait
  // of LogAndDelayError; zero or more is handed on as given.
  if (delay.count() < 0) {
    co_await auth::LogAndDelayError(conn_log, res.error());
  } else {
    co_await auth::LogAndDelayError(conn_log, res.error(), delay);
  }
  co_await RefuseUnauthorized(ctx);
  co_return false;
}

common::Task<bool> AuthenticateStep(Context& ctx, const Authenticator& authenticate, conf::AuthAction action,
                                    std::string path, logger::Writer& log) {
  co_return co_await AuthenticateStep(ctx, authenticate, std::move(action), std::move(path), log,
                                      std::chrono::nanoseconds(-1));
}

}  // namespace velm::protocols::httpp
