/*
 * Authenticates requests by one of three methods and builds the refusals that callers log or
 * answer. `Authenticate` extracts a token where the method needs one, hands the request to one
 * check, and turns that check's result into a user name or an `Error`. Internal users and token
 * claims share one permission matcher, which also decides which requests skip the HTTP and JWT
 * checks. The user list and the cached key set sit behind one lock, which is released before any
 * network wait, while a separate flag lets one key-set fetch run at a time. Stream keys are
 * checked apart from all this, without the manager's state.
 */
#include "internal/auth/manager.hpp"

#include <openssl/crypto.h>
#include <re2/re2.h>

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "common/format.hpp"
#include "common/random.hpp"
#include "common/url.hpp"
#include "internal/auth/jwt.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/tls/tls.hpp"

namespace velm::auth {

namespace asio = common::asio;
using conf::jsonwrapper::JSON;

namespace {

// Returns a reference either into `req` or to a static empty object, so the result must not
// outlive the request.
const Credentials& OfferedCredentials(const Request& req) {
  static const Credentials none;
  return req.Credentials ? *req.Credentials : none;
}

// An empty pattern fits every path. Without "~" the whole path must be equal; with it the
// expression may match anywhere, so "~cam" fits "mycam1" while "~^cam" does not.
bool PathFits(const std::string& pattern, const std::string& path) {
  if (pattern.empty()) return true;
  if (pattern.front() != '~') return pattern == path;
  RE2::Options options;
  options.set_log_errors(false);
  const RE2 re(re2::StringPiece(pattern.data() + 1, pattern.size() - 1), options);
  return re.ok() && RE2::PartialMatch(path, re);
}

bool ActionHasPath(std::string_view action) {
  return action == "publish" || action == "read" || action == "playback";
}

// The answer body of a request, through the size cap.
common::Result<std::string> CappedBody(const httpclient::Response& resp) {
  // The client read at most MaxAnswerSize bytes: a body that filled them
  // may have had more.
  if (resp.Body.size() >= MaxAnswerSize) return common::Fail(ErrSizeExceeded);
  return resp.Body;
}

}  // namespace

// Both the action and, for actions that have one, the path must fit within the same entry; for
// other actions the entry's path is ignored.
bool MatchesPermission(const std::vector<conf::AuthInternalUserPermission>& perms, const Request& req) {
  for (const auto& p : perms) {
    if (p.Action.Value != req.Action.Value) continue;
    if (!ActionHasPath(req.Action.Value) || PathFits(p.Path, req.Path)) return true;
  }
  return false;
}

std::string GetToken(const Request& req, bool query_flag) {
  const Credentials& c = OfferedCredentials(req);
  if (!c.Token.empty()) return c.Token;
  if (!c.Pass.empty()) return c.Pass;

  const std::string_view action = req.Action.Value;
  // RTSP and RTMP requests may carry the token in the query whatever the flag says; the others
  // listed need `query_flag`, which `Authenticate` sets only for the JWT method with
  // `JWTInHTTPQuery` on.
  const bool look = req.Protocol == ProtocolRTSP || req.Protocol == ProtocolRTMP ||
                    (query_flag && (req.Protocol == ProtocolHLS || req.Protocol == ProtocolWebRTC ||
                                    action == "playback" || action == "api" || action == "metrics" ||
                                    action == "pprof"));
  if (!look) return {};
  const auto query = common::ParseQuery(req.Query);
  if (!query) return {};
  if (auto v = common::QueryValue(*query, "token")) return *v;
  if (auto v = common::QueryValue(*query, "jwt")) return *v;
  return {};
}

Manager::Manager() = default;
Manager::~Manager() = default;

common::Task<Result> Manager::Authenticate(Request req) {
  // `req` is taken by value and lives in the coroutine frame, so this reference holds across the
  // waits below.
  const Credentials& offered = OfferedCredentials(req);
  const bool internal = Method.Value == "internal";
  std::string token;
  if (!internal) token = GetToken(req, Method.Value == "jwt" && JWTInHTTPQuery.value_or(false));

  // Starts as a failure only because the type needs a value; each branch below overwrites it.
  common::Result<std::string> user = common::Fail("");
  if (internal) {
    if (auto st = CheckInternal(req); st) {
      user = offered.User;
    } else {
      user = common::Fail(st.error());
    }
  } else if (Method.Value == "http") {
    user = co_await CheckHTTP(req, token);
  } else {
    user = co_await CheckJWT(req, token);
  }
  if (user) co_return std::move(*user);

  // Asking for credentials makes sense only when the client sent none: once a user, password or
  // token was examined, the refusal is final.
  co_return tl::unexpected<Error>(Error{
      std::move(user.error()),
      req.EnableAskCredentials && offered.User.empty() && offered.Pass.empty() && token.empty(),
  });
}

common::Status Manager::CheckInternal(const Request& req) const {
  const Credentials& offered = OfferedCredentials(req);
  // Held while `CustomVerifyFunc` runs, so that callback must not call `ReloadInternalUsers` or
  // `RefreshJWTJWKS`, which need the same lock exclusively.
  std::shared_lock lock(mutex_);
  for (const auto& u : InternalUsers) {
    if (!u.IPs.empty() && !u.IPs.Contains(req.IP)) continue;
    if (!MatchesPermission(u.Permissions, req)) continue;
    // An "any" entry admits the request without looking at credentials, but only after its address
    // and permission tests have passed.
    if (u.User.Value == "any") return common::Ok();
    if (req.CustomVerifyFunc) {
      // The callback receives the stored name and password, not the offered ones. A mismatch moves
      // on to the next entry, so one name may appear in several.
      if (req.CustomVerifyFunc(u.User.Value, u.Pass.Value)) return common::Ok();
    } else if (u.User.Check(offered.User) && u.Pass.Check(offered.Pass)) {
      return common::Ok();
    }
  }
  return common::Fail("authentication failed");
}

common::Task<common::Result<std::string>> Manager::CheckHTTP(const Request& req, const std::string& token) {
  if (MatchesPermission(HTTPExclude, req)) co_return std::string();
  const Credentials& offered = OfferedCredentials(req);

  JSON body = JSON::object();
  body["ip"] = IPString(req.IP);
  body["user"] = offered.User;
  body["password"] = offered.Pass;
  body["token"] = token;
  body["action"] = req.Action.Value;
  body["path"] = req.Path;
  body["protocol"] = req.Protocol;
  body["id"] = req.ID ? JSON(req.ID->String()) : JSON(nullptr);
  body["query"] = req.Query;
  body["userAgent"] = req.UserAgent;

  auto out = httpclient::NewRequest("POST", HTTPAddress, conf::jsonwrapper::Dump(body));
  if (!out) co_return common::Fail(common::Errorf("HTTP request failed: %w", out.error()));
  out->Header.emplace_back("Content-Type", "application/json");
  out->Timeout = ReadTimeout;
  out->TLSConfig = tls::MakeConfig(HTTPFingerprint);
  auto resp = co_await httpclient::Do(std::move(*out), MaxAnswerSize);
  if (!resp) co_return common::Fail(common::Errorf("HTTP request failed: %w", resp.error()));

  // Any 2xx status grants access and the body is ignored; the name returned is the one the client
  // offered.
  if (resp->StatusCode >= 200 && resp->StatusCode <= 299) co_return offered.User;
  const auto text = CappedBody(*resp);
  if (!text || text->empty()) co_return common::Fail(common::Sprintf("server replied with code %d", resp->StatusCode));
  co_return common::Fail(common::Sprintf("server replied with code %d: %s", resp->StatusCode, *text));
}

common::Task<common::Result<std::string>> Manager::CheckJWT(const Request& req, const std::string& token) {
  if (MatchesPermission(JWTExclude, req)) co_return std::string();
  if (token.empty()) co_return common::Fail("JWT not provided");

  auto keys = co_await PullJWKS();
  if (!keys) co_return common::Fail(keys.error());

  auto claims = jwt::Verify(token, **keys, jwt::Expect{JWTIssuer, JWTAudience, WallClock->WallNow()});
  if (!claims) co_return common::Fail(claims.error());

  const auto claim = claims->find(JWTClaimKey);
  if (claim == claims->end()) co_return common::Fail(common::Sprintf("claim '%s' not found inside JWT", JWTClaimKey));
  std::vector<conf::AuthInternalUserPermission> perms;
  // The error of this first attempt is dropped, since the claim may still be a text; what gets
  // reported comes from the second attempt.
  if (!conf::jsonwrapper::DecodeValue(*claim, perms)) {
    // The permissions may be given as the JSON text of the list.
    perms.clear();
    std::string text;
    if (auto st = conf::jsonwrapper::DecodeValue(*claim, text); !st || !claim->is_string()) {
      co_return common::Fail(st ? common::Error("json: the permission claim is neither a list nor a text")
                                : st.error());
    }
    if (auto st = conf::jsonwrapper::Decode(text, perms); !st) co_return common::Fail(st.error());
  }
  if (!MatchesPermission(perms, req)) co_return common::Fail("user doesn't have permission to perform action");

  const auto sub = claims->find("sub");
  // A token without "sub" still passes, with an empty user name.
  co_return sub != claims->end() ? sub->get<std::string>() : std::string();
}

common::Task<common::Result<std::shared_ptr<const jwt::KeySet>>> Manager::PullJWKS() {
  // One fetch at a time; a check that waited here finds the set its
  // predecessor fetched.
  while (true) {
    bool got = false;
    // Testing and setting the flag in one `Update` lets a single task claim the fetch. Woken tasks
    // loop back here, because another may have claimed it first.
    fetch_waiters_.Update([&] {
      if (!fetching_) {
        fetching_ = true;
        got = true;
      }
    });
    if (got) break;
    co_await fetch_waiters_.WaitUntil([this] { return !fetching_; });
  }
  // Declared after the claim, so only the claiming task clears the flag, on every exit including
  // errors. Without it, one failed fetch would leave all later checks waiting.
  struct Release {
    Manager* m;
    ~Release() {
      m->fetch_waiters_.Update([this] { m->fetching_ = false; });
    }
  } release{this};

  // Read after the wait, so the age is judged at the present moment. With a lifetime of 3600 s, a
  // set whose fetch began 3599 s ago is reused and one of 3600 s is fetched again.
  const auto start = Clock->Now();
  uint64_t generation = 0;
  {
    std::shared_lock lock(mutex_);
    if (jwks_last_refresh_ && start - *jwks_last_refresh_ < KeySetLifetime) co_return jwt_keys_;
    // Remembered before the lock is dropped for the download, to be compared once the answer is
    // in.
    generation = refresh_generation_;
  }

  auto out = httpclient::NewRequest("GET", JWTJWKS, "");
  if (!out) co_return common::Fail(out.error());
  out->Timeout = ReadTimeout;
  out->TLSConfig = tls::MakeConfig(JWTJWKSFingerprint);
  auto resp = co_await httpclient::Do(std::move(*out), MaxAnswerSize);
  if (!resp) co_return common::Fail(resp.error());
  if (resp->StatusCode < 200 || resp->StatusCode > 299) {
    co_return common::Fail(common::Sprintf("JWKS server replied with code %d", resp->StatusCode));
  }
  auto text = CappedBody(*resp);
  if (!text) co_return common::Fail(text.error());
  auto set = jwt::ParseKeySet(*text);
  if (!set) co_return common::Fail(set.error());

  // Shared ownership lets a check keep verifying against its set while a later fetch replaces the
  // stored one. A failed fetch never gets here, so the refresh time stays as it was and the next
  // check tries again.
  auto keys = std::make_shared<const jwt::KeySet>(std::move(*set));
  std::unique_lock lock(mutex_);
  jwt_keys_ = keys;
  // A refresh asked for while fetching wins: the next check fetches again.
  if (refresh_generation_ == generation) jwks_last_refresh_ = start;
  co_return keys;
}

void Manager::ReloadInternalUsers(std::vector<conf::AuthInternalUser> users) {
  std::unique_lock lock(mutex_);
  InternalUsers = std::move(users);
}

// The reset expires a stored set; the counter covers a fetch already running. If that fetch read 3
// and this makes it 4, it stores its keys but leaves the time empty.
void Manager::RefreshJWTJWKS() {
  std::unique_lock lock(mutex_);
  jwks_last_refresh_.reset();
  ++refresh_generation_;
}

std::chrono::nanoseconds ErrorDelay() { return std::chrono::nanoseconds(common::RandomBelow(4'000'000'000u)); }

common::Task<void> LogAndDelayError(logger::Writer& log, Error err) {
  co_await LogAndDelayError(log, std::move(err), ErrorDelay());
}

common::Task<void> LogAndDelayError(logger::Writer& log, Error err, std::chrono::nanoseconds delay) {
  log.Log(logger::Level::Warn, "%s", err.String());
  // The timer runs on the calling task's executor, so the wait suspends that task without blocking
  // a thread.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

std::optional<Error> CheckPublishKey(std::string_view expected, const Request& req) {
  const Credentials& offered = OfferedCredentials(req);
  // A refusal by the callback is not final: the plain comparison below still gets its turn.
  if (req.CustomVerifyFunc && req.Credentials && !offered.User.empty() &&
      req.CustomVerifyFunc(offered.User, expected)) {
    return std::nullopt;
  }

  std::vector<std::string> candidates;
  if (!offered.Pass.empty()) candidates.push_back(offered.Pass);
  if (!offered.Token.empty()) candidates.push_back(offered.Token);
  if (auto query = common::ParseQuery(req.Query)) {
    for (auto& [k, v] : *query) {
      // Each "key" value of the query is collected, so a repeated parameter passes if one of them
      // matches.
      if (k == "key") candidates.push_back(std::move(v));
    }
  }
  for (const auto& c : candidates) {
    // Constant time over the whole length: where a difference lies does not
    // show in the time taken.
    if (c.size() == expected.size() && CRYPTO_memcmp(c.data(), expected.data(), c.size()) == 0) return std::nullopt;
  }
  return Error{common::Error("wrong or missing stream key"),
               req.EnableAskCredentials && candidates.empty() && offered.User.empty()};
}

}  // namespace velm::auth
