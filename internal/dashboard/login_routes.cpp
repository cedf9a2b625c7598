// The login check, the request-origin check and the routes of the session.
#include <nlohmann/json.hpp>

#include "common/format.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/settings.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

constexpr std::string_view kNoPasswordReason =
    "no password is set: the dashboard can be opened only on the computer that runs VELM Live. Set a password "
    "from there in order to access it from other devices";

// How long the answer to a wrong password is held back; a refusal during a lock comes at once.
constexpr std::chrono::seconds kWrongPasswordDelay{2};

}  // namespace

std::optional<std::string> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    // The rest is cut off before the pair is examined, so the `continue` below still moves forward
    // and the loop ends.
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    const size_t eq = pair.find('=');
    // The name must match exactly, including case, and the first match wins. Only the first "="
    // splits, so a value may contain more of them.
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    std::string_view value = pair.substr(eq + 1);
    // The size test keeps a value that is a single quote character from being taken for an empty
    // quoted one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

common::Result<std::string> decodeLoginBody(std::string_view body) {
  auto value = conf::jsonwrapper::Parse(body);
  if (!value) return common::Fail(value.error());
  std::string pass;
  // A null body and an object without "pass" both give an empty password; any other body that is
  // not an object, such as a list, is an error.
  if (value->is_null()) return pass;
  if (!value->is_object()) return common::Fail(conf::jsonwrapper::detail::TypeError(*value, "", "loginRequest"));
  // Other keys are ignored.
  if (const auto it = value->find("pass"); it != value->end()) {
    if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, pass, "pass"); !st) return common::Fail(st.error());
  }
  return pass;
}

bool Dashboard::sessionValid(const httpp::Request& r) {
  for (const auto& header : r.Header.Values("Cookie")) {
    // The first session cookie decides: when its id is unknown or expired, later ones are not
    // tried.
    if (auto id = cookieValue(header, kSessionCookie)) return sessions_->Valid(*id);
  }
  return false;
}

std::pair<bool, std::string> Dashboard::authorized(const httpp::Request& r) {
  // The two modes do not mix. With a password only a session counts; without one only the loopback
  // address does, and a session cookie is not looked at.
  if (!Pass.Value.empty()) {
    // This computer gets no exception.
    if (sessionValid(r)) return {true, ""};
    return {false, "login required"};
  }
  if (isLoopback(r.RemoteAddr)) return {true, ""};
  return {false, std::string(kNoPasswordReason)};
}

common::Task<void> Dashboard::middlewareAuth(Context& ctx) {
  auto [ok, reason] = authorized(ctx.Req);
  if (!ok) co_await writeError(ctx, 401, common::Error(reason));
}

common::Task<void> Dashboard::middlewareCSRF(Context& ctx) {
  // A plain form on another site cannot set a custom header, and a script there has to get the
  // server's consent through a CORS preflight first. The value must equal the expected word, not
  // just be present.
  if (ctx.Req.Header.Get("X-Requested-With") != RequestOriginWord()) {
    co_await writeError(ctx, 403, common::Error(common::Sprintf("missing %s header", "X-Requested-With")));
  }
}

common::Task<void> Dashboard::middlewareMain(Context& ctx) {
  // Without a cluster every computer is its own main computer.
  if (auto st = notMainError(); !st) co_await writeError(ctx, 409, st.error());
}

// Max-Age is 604800 for a login and 0 for a removal, which makes the browser drop the cookie at
// once. Name and path must be the same in both cases, or the removal would not hit the stored
// cookie.
std::string Dashboard::sessionCookie(std::string_view value, bool remove) const {
  std::string c = common::Sprintf("%s=%s; Path=/; Max-Age=%d; HttpOnly", kSessionCookie, value,
                                  remove ? 0 : static_cast<int>(kSessionLife.count()));
  // Only with encryption, since browsers refuse to store a Secure cookie that arrives over plain
  // HTTP.
  if (Encryption) c += "; Secure";
  c += "; SameSite=Strict";
  return c;
}

// Answers 200 to a refused caller too: the page reads from "authorized", "reason" and
// "passwordSet" whether to ask for a login or show why it cannot go on.
common::Task<void> Dashboard::onSession(Context& ctx) {
  auto [ok, reason] = authorized(ctx.Req);
  defs::JSON out = defs::JSON::object();
  out["authorized"] = ok;
  out["reason"] = reason;
  out["passwordSet"] = !Pass.Value.empty();
  out["localClient"] = isLoopback(ctx.Req.RemoteAddr);
  out["canSaveToFile"] = !ConfPath.empty();
  defs::JSON look = defs::JSON::object();
  if (auto c = Parent->APIConfigSnapshot()) {
    look["appearance"] = c->Appearance;
    look["appIcon"] = c->AppIcon;
    look["appearanceAccent"] = c->AppearanceAccent;
    look["appearanceSize"] = c->AppearanceSize;
    look["appearanceDensity"] = c->AppearanceDensity;
    look["appearanceContrast"] = c->AppearanceContrast;
    look["appearanceThemes"] = conf::jsonwrapper::ToJSON(c->AppearanceThemes);
  } else {
    look["appearance"] = "system";
    look["appIcon"] = "auto";
  }
  out["look"] = std::move(look);
  co_await writeJSON(ctx, 200, out);
}

common::Task<common::Status> Dashboard::checkPassword(const httpp::Request& r, std::string_view password) {
  const std::string host = hostOf(r.RemoteAddr);
  // Asked before the password is looked at, so during a lock even the right one is refused, and
  // the attempt neither counts nor waits the two seconds.
  if (const auto wait = limiter_->lockedFor(host); wait > std::chrono::nanoseconds::zero()) {
    co_return common::Fail(lockedMessage(wait));
  }
  if (co_await checkCredential(Pass, std::string(password))) {
    limiter_->success(host);
    co_return common::Ok();
  }
  if (limiter_->failure(host)) {
    // The duration is written out here and not taken from kHostLock, so the two have to be changed
    // together.
    Log(logger::Level::Warn, "too many wrong passwords from %s, locked out for %v", host, "5m0s");
  } else {
    Log(logger::Level::Warn, "wrong password from %s", host);
  }
  // The wait holds no lock and no thread: parallel wrong attempts are each
  // counted at once and each answered after it.
  common::Timer delay(co_await common::asio::this_coro::executor, clock());
  delay.Reset(kWrongPasswordDelay);
  co_await delay.Wait();
  co_return common::Fail("wrong password");
}

// The body is read and decoded first, so a malformed one answers 400 without counting as a wrong
// password. Both a wrong password and a lock answer 401 and differ only in the message.
common::Task<void> Dashboard::onLogin(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return;
  }
  auto pass = decodeLoginBody(*body);
  if (!pass) {
    co_await writeError(ctx, 400, pass.error());
    co_return;
  }
  if (Pass.Value.empty()) {
    co_await writeError(ctx, 400, common::Error("no password is set"));
    co_return;
  }
  if (auto st = co_await checkPassword(ctx.Req, *pass); !st) {
    co_await writeError(ctx, 401, st.error());
    co_return;
  }
  // The session exists only from here on, after the check has passed. The cookie has to be added
  // before writeOK, which sends the headers.
  const std::string id = sessions_->Create();
  ctx.Writer.Header().Add("Set-Cookie", sessionCookie(id, false));
  Log(logger::Level::Info, "login from %s", ctx.Req.RemoteAddr);
  co_await writeOK(ctx);
}

common::Task<void> Dashboard::onLogout(Context& ctx) {
  for (const auto& header : ctx.Req.Header.Values("Cookie")) {
    // Takes the same cookie that sessionValid would use, the first one found, so the session that
    // ends is the one this browser was using.
    if (auto id = cookieValue(header, kSessionCookie)) {
      sessions_->Remove(*id);
      break;
    }
  }
  // Sent even when no session was found, so a browser with a stale cookie gets rid of it and
  // logging out twice still succeeds.
  ctx.Writer.Header().Add("Set-Cookie", sessionCookie("", true));
  co_await writeOK(ctx);
}

}  // namespace velm::dashboard
