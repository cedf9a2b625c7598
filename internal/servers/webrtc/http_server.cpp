/*
 * Answers the HTTP requests of the WebRTC server: pre-flights, WHIP and WHEP signalling, the two
 * pages and their scripts. The router passes requests to onRequest, which picks a handler by path
 * and method. Pages and OPTIONS authenticate through checkAuthOutsideSession, a POST leaves that
 * to the session it creates, and PATCH and DELETE go by the secret in the address. A handler
 * returns as soon as it has written a response, also when a helper wrote it.
 */
#include "internal/servers/webrtc/http_server.hpp"

#include <array>
#include <utility>

#include <re2/re2.h>

#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/httpp/httpp.hpp"
#include "internal/protocols/httpp/router.hpp"
#include "internal/protocols/whip/link_header.hpp"
#include "internal/servers/webrtc/assets.hpp"
#include "internal/servers/webrtc/sdp_fragments.hpp"
#include "internal/servers/webrtc/server.hpp"
#include "internal/servers/webrtc/session.hpp"
#include "platform/ip_address.hpp"

namespace velm::servers::webrtc {

namespace {

namespace httpp = protocols::httpp;

// Matched against the decoded path. The path name is the shortest prefix
// that lets the rest match, so it may hold "/".
const RE2& reWHIPWHEPNoID() {
  // Compiled once, on first use. The match must reach the end, so "/a/whep/whep" gives the path
  // name "a/whep".
  static const RE2 re("^/(.+?)/(whip|whep)$");
  return re;
}
const RE2& reWHIPWHEPWithID() {
  // The last group takes all that is left, slashes included: "/a/whep/b/whep/x" gives the path
  // name "a" and the secret "b/whep/x".
  static const RE2 re("^/(.+?)/(whip|whep)/(.+?)$");
  return re;
}

constexpr std::string_view corsAllowMethods = "OPTIONS, GET, POST, PATCH, DELETE";
constexpr std::string_view corsAllowHeaders = "Authorization, Content-Type, If-Match";

// Answers with the status and the `APIError` of the message, logging
// nothing.
common::Task<void> writeErrorNoLog(httpp::Context& ctx, int status, std::string_view message) {
  const std::string body = conf::jsonwrapper::Dump(defs::APIError{.Error = std::string(message)}.MarshalJSON());
  (void)co_await ctx.Writer.Respond(status, "application/json; charset=utf-8", body);
}

// A refused authentication answered: 401, with the Basic challenge when the
// client should offer credentials. False for any other error.
common::Task<bool> writeAuthError(httpp::Context& ctx, const common::Error& err) {
  if (!err.Is(core::ErrAskCredentials) && !err.Is(core::ErrAuthenticationFailed)) co_return false;
  if (err.Is(core::ErrAskCredentials)) ctx.Writer.Header().Set("WWW-Authenticate", "Basic realm=\"relaynox\"");
  co_await writeErrorNoLog(ctx, 401, "authentication error");
  co_return true;
}

// Adds one "Link" line for each marshalled server; Set in place of Add would keep only the last.
void setLinkHeaders(httpp::ResponseWriter& w, std::vector<webrtclib::transport::ICEServer> servers) {
  protocols::whip::LinkHeader lh{std::move(servers)};
  for (auto& v : lh.Marshal()) w.Header().Add("Link", std::move(v));
}

// The cast matters because isxdigit is undefined for negative values, which a plain char may hold.
// Empty text counts as hexadecimal, so the caller checks the length first.
bool isHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

common::Task<limitedBody> readBodyLimited(httpp::Body& body, int64_t content_length) {
  limitedBody out;
  // An unknown length, -1, passes this test, which is why the loop counts the bytes as well.
  if (content_length > static_cast<int64_t>(maxBodySize)) {
    out.fault = bodyFault::tooLarge;
    co_return out;
  }
  std::array<uint8_t, 16384> buf;
  while (true) {
    auto n = co_await body.Read(buf);
    if (!n) {
      out.fault = bodyFault::broken;
      out.message = n.error().Message();
      co_return out;
    }
    // A read of zero bytes is the end of the body; fault is still none.
    if (*n == 0) co_return out;
    // Tested before appending, so the text never outgrows the limit. Eight full buffers of 16384
    // bytes make exactly 131072 and pass; one byte more is too large.
    if (out.body.size() + *n > maxBodySize) {
      out.fault = bodyFault::tooLarge;
      co_return out;
    }
    out.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::string sessionLocation(bool publish, std::string_view path_name, std::string_view raw_query,
                            const common::UUID& secret) {
  // The result must keep the shape reWHIPWHEPWithID takes apart, since clients send their PATCH
  // and DELETE to it. Publishing to "a/b" with the query "x=1" gives "/a/b/whip/", the secret and
  // "?x=1".
  std::string out = "/";
  out += path_name;
  out += publish ? "/whip/" : "/whep/";
  out += secret.String();
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

std::string trailingSlashLocation(std::string_view path, std::string_view raw_query) {
  // Lexical cleaning: empty and "." parts go, ".." removes the part before.
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound includes size() because a path ending in "/" has one last empty part there; substr
  // accepts that position. "/a/./b/../c" leaves "a" and "c", and the result is "/a/c/".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      // With nothing before it ".." is dropped, so the path cannot climb above the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string rest;
  for (const auto& p : parts) {
    if (!rest.empty()) rest += '/';
    rest += p;
  }
  // Never a "//host" or a backslash that browsers read as one: the
  // redirect stays on this server.
  const size_t first = rest.find_first_not_of("/\\");
  // Empty parts are gone by now, so only a part that itself begins with a backslash can leave
  // something to strip: "/\host" becomes "/host/".
  rest.erase(0, first == std::string::npos ? rest.size() : first);
  // Nothing left ("/.."): "/" alone, never the "//" of another host.
  std::string out = rest.empty() ? std::string("/") : "/" + rest + "/";
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

std::optional<common::UUID> parseSecret(std::string_view text) {
  constexpr std::string_view urn = "urn:uuid:";
  // The prefix has 9 characters, so this form is 45 long, and the one in braces is 38. Either way
  // the 36 characters of the canonical form remain.
  if (text.size() == 36 + urn.size() && text.substr(0, urn.size()) == urn) {
    text.remove_prefix(urn.size());
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string canonical(text);
  // Puts the dashes back in groups of 8, 4, 4, 4 and 12 digits. Text of another shape goes on as
  // it is, and Parse decides.
  if (text.size() == 32 && isHex(text)) {
    canonical = std::string(text.substr(0, 8)) + "-" + std::string(text.substr(8, 4)) + "-" +
                std::string(text.substr(12, 4)) + "-" + std::string(text.substr(16, 4)) + "-" +
                std::string(text.substr(20));
  }
  auto u = common::UUID::Parse(canonical);
  if (!u) return std::nullopt;
  return *u;
}

// Only stores the reference. The parent's settings are first read in initialize, so they may still
// be assigned after construction, but the parent has to outlive this object.
httpServer::httpServer(Server& parent) : parent_(parent) {}

// Defined here because the header only declares Router and Server, and unique_ptr needs the
// complete types to delete them.
httpServer::~httpServer() = default;

common::Status httpServer::initialize() {
  // A router without routes: the pre-flight and request steps answer
  // everything, with the client address resolved behind trusted proxies.
  auto router = std::make_unique<httpp::Router>();
  router->SetTrustedProxies(parent_.TrustedProxies);
  // The handler captures this, so the object must stay at its address while requests may come in;
  // the deleted copy operations help to keep that.
  router->NoRoute([this](httpp::Context& ctx) { return onRequest(ctx); });
  auto inner = std::make_unique<httpp::Server>();
  inner->Runtime = parent_.Runtime;
  inner->Address = parent_.Address;
  inner->AllowOrigins = parent_.AllowOrigins;
  inner->DumpPackets = parent_.DumpPackets;
  inner->DumpPacketsPrefix = std::string(parent_.Encryption ? "webrtcs" : "webrtc") + "_server_conn";
  inner->ReadTimeout = parent_.ReadTimeout;
  inner->WriteTimeout = parent_.WriteTimeout;
  inner->Encryption = parent_.Encryption;
  inner->ServerCert = parent_.ServerCert;
  inner->ServerKey = parent_.ServerKey;
  inner->Parent = &parent_;
  inner->Handler = router->AsHandler();
  if (auto st = inner->Initialize(); !st) return st;
  // The members are set only after a successful start. After a failure both stay null, and close
  // and listenAddress do nothing harmful. As inner_ is declared after router_, the HTTP server is
  // destroyed before the router.
  router_ = std::move(router);
  inner_ = std::move(inner);
  return common::Ok();
}

void httpServer::close() {
  if (inner_) inner_->Close();
}

std::string httpServer::listenAddress() const { return inner_ ? inner_->ListenAddress() : std::string(); }

common::Task<void> httpServer::onRequest(httpp::Context& ctx) {
  httpp::Request& r = ctx.Req;
  httpp::ResponseWriter& w = ctx.Writer;
  // Pre-flight.
  if (r.Method == "OPTIONS" && !r.Header.Get("Access-Control-Request-Method").empty()) {
    w.Header().Set("Access-Control-Allow-Methods", std::string(corsAllowMethods));
    w.Header().Set("Access-Control-Allow-Headers", std::string(corsAllowHeaders));
    w.WriteHeader(204);
    co_return;
  }

  const std::string& path = r.URL.Path;
  std::string path_name;
  std::string kind;
  std::string secret;
  // Tried first, and the order counts: "/a/whep/whep" fits both patterns. Here it is an endpoint
  // of the path "a/whep"; the other pattern would read a session "whep" of the path "a".
  if (RE2::FullMatch(path, reWHIPWHEPNoID(), &path_name, &kind)) {
    const bool publish = kind == "whip";
    if (r.Method == "OPTIONS") {
      co_await onOptions(ctx, path_name, publish);
      co_return;
    }
    if (r.Method == "POST") {
      co_await onPost(ctx, path_name, publish);
      co_return;
    }
    // Other methods, such as DELETE without a secret, fall through to the 404 at the end.
    if (r.Method == "GET" || r.Method == "PUT" || r.Method == "HEAD") {
      co_await writeErrorNoLog(ctx, 405, "method not allowed");
      co_return;
    }
  } else if (RE2::FullMatch(path, reWHIPWHEPWithID(), &path_name, &kind, &secret)) {
    // Path name and kind are not passed on: the secret alone picks the session.
    if (r.Method == "PATCH") {
      co_await onPatch(ctx, secret);
      co_return;
    }
    if (r.Method == "DELETE") {
      co_await onDelete(ctx, secret);
      co_return;
    }
  } else if (r.Method == "GET") {
    // Matched by the ending, so the scripts are found below any path, as in "/a/b/reader.js". This
    // has to precede the page rules, which would redirect the address to one with a final "/".
    if (path.ends_with("/publisher.js") || path.ends_with("/reader.js")) {
      w.Header().Set("Cache-Control", "max-age=3600");
      const std::string_view script = path.ends_with("/reader.js") ? readerJS() : publisherJS();
      (void)co_await w.Respond(200, "application/javascript", script);
      co_return;
    }
    if (path != "/favicon.ico" && path.size() >= 2) {
      constexpr std::string_view publish_suffix = "/publish";
      // The suffix has 8 characters, so "/publish" alone is no publish page: it is redirected to
      // "/publish/", the watch page of a path named "publish". For "/a/publish" the name is 10 - 1
      // - 8 = 1 character long, "a".
      if (path.size() >= 9 && path.ends_with(publish_suffix)) {
        const std::string name = path.substr(1, path.size() - 1 - publish_suffix.size());
        co_await onPage(ctx, name, true);
        co_return;
      }
      if (path.ends_with('/')) {
        const std::string name = path.substr(1, path.size() - 2);
        co_await onPage(ctx, name, false);
        co_return;
      }
      // No authentication happens here; the request that follows the redirect goes through onPage,
      // which does it.
      w.Header().Set("Location", trailingSlashLocation(path, r.URL.RawQuery));
      w.WriteHeader(302);
      co_return;
    }
  }
  (void)co_await w.Respond(404, "text/plain; charset=utf-8", "404 page not found");
}

common::Task<bool> httpServer::checkAuthOutsideSession(httpp::Context& ctx, const std::string& path_name,
                                                       bool publish) {
  httpp::Request& r = ctx.Req;
  logger::InlineWriter conn_log(&parent_, "[conn " + httpp::RemoteAddr(ctx) + "]");
  defs::PathFindPathConfReq req;
  // Points to a local object, which stays alive because the coroutine's frame lasts until the
  // lookup has been awaited.
  req.Author = &conn_log;
  req.AccessRequest.Name = path_name;
  req.AccessRequest.Query = r.URL.RawQuery;
  req.AccessRequest.UserAgent = r.Header.Get("User-Agent");
  req.AccessRequest.Publish = publish;
  req.AccessRequest.Proto = "webrtc";
  req.AccessRequest.Credentials = std::make_shared<const auth::Credentials>(httpp::Credentials(r));
  req.AccessRequest.IP = platform::ParseIPAddress(ctx.ClientIP());
  req.AccessRequest.EnableAskCredentials = true;
  auto res = co_await parent_.PathManager->FindPathConf(std::move(req));
  // The configuration found is not used; only the success of the lookup counts.
  if (res) co_return true;
  // writeAuthError answers 401 and returns true for authentication errors alone, so any other
  // error is still unanswered here and becomes a 500.
  if (!co_await writeAuthError(ctx, res.error())) co_await writeErrorNoLog(ctx, 500, res.error().Message());
  co_return false;
}

common::Task<void> httpServer::onPage(httpp::Context& ctx, const std::string& path_name, bool publish) {
  if (!co_await checkAuthOutsideSession(ctx, path_name, publish)) co_return;
  // Browsers may store the page but must ask again before using it, unlike the scripts, which they
  // may reuse for an hour.
  ctx.Writer.Header().Set("Cache-Control", "no-cache");
  const std::string_view page = publish ? publishIndex() : readIndex();
  (void)co_await ctx.Writer.Respond(200, "text/html", page);
}

common::Task<void> httpServer::onOptions(httpp::Context& ctx, const std::string& path_name, bool publish) {
  if (!co_await checkAuthOutsideSession(ctx, path_name, publish)) co_return;
  // Comes after authentication, since the "Link" lines of WHIP can carry TURN credentials.
  auto servers = parent_.generateICEServers(true);
  if (!servers) {
    co_await writeErrorNoLog(ctx, 500, servers.error().Message());
    co_return;
  }
  httpp::ResponseWriter& w = ctx.Writer;
  w.Header().Set("Access-Control-Allow-Methods", std::string(corsAllowMethods));
  w.Header().Set("Access-Control-Allow-Headers", std::string(corsAllowHeaders));
  // Scripts of another origin can read such response headers only when they are listed here.
  w.Header().Set("Access-Control-Expose-Headers", "Accept-Post, Link");
  w.Header().Set("Accept-Post", "application/sdp");
  setLinkHeaders(w, std::move(*servers));
  w.WriteHeader(204);
}

common::Task<void> httpServer::onPost(httpp::Context& ctx, const std::string& path_name, bool publish) {
  httpp::Request& r = ctx.Req;
  // Checked before the body is read and a session is made, so a wrong type costs neither.
  if (httpp::ParseContentType(r.Header.Get("Content-Type")) != "application/sdp") {
    co_await writeErrorNoLog(ctx, 400, "invalid Content-Type");
    co_return;
  }
  limitedBody body = co_await readBodyLimited(*r.Body, r.ContentLength);
  if (body.fault == bodyFault::tooLarge) {
    co_await writeErrorNoLog(ctx, 413, "size exceeds maximum allowed");
    co_return;
  }
  if (body.fault == bodyFault::broken) {
    co_await writeErrorNoLog(ctx, 400, body.message);
    co_return;
  }

  newSessionReq req;
  req.remoteAddr = httpp::RemoteAddr(ctx);
  req.pathName = path_name;
  req.query = r.URL.RawQuery;
  req.userAgent = r.Header.Get("User-Agent");
  req.credentials = std::make_shared<const auth::Credentials>(httpp::Credentials(r));
  req.offer = std::move(body.body);
  req.publish = publish;
  auto s = co_await parent_.newSession(std::move(req));
  if (!s) {
    co_await writeErrorNoLog(ctx, 500, s.error().Message());
    co_return;
  }
  // The session authenticates, so a refused login arrives as an error of this first request. The
  // coroutine waits here until the session has its answer or has failed.
  const initialRequestRes res = co_await (*s)->initialRequest();
  // err is a status, not a flag: it tests false on failure. Authentication errors get their 401
  // first, and only the others use the status code the session chose.
  if (!res.err) {
    if (!co_await writeAuthError(ctx, res.err.error())) {
      co_await writeErrorNoLog(ctx, res.errStatusCode, res.err.error().Message());
    }
    co_return;
  }
  auto servers = parent_.generateICEServers(true);
  if (!servers) {
    co_await writeErrorNoLog(ctx, 500, servers.error().Message());
    co_return;
  }
  httpp::ResponseWriter& w = ctx.Writer;
  w.Header().Set("Access-Control-Expose-Headers", "ETag, ID, Accept-Patch, Link, Location");
  w.Header().Set("ETag", "*");
  w.Header().Set("ID", (*s)->uuid().String());
  w.Header().Set("Accept-Patch", "application/trickle-ice-sdpfrag");
  setLinkHeaders(w, std::move(*servers));
  // The address holds the secret and not the uuid sent as "ID", because onPatch and onDelete find
  // the session by the secret and ask for no other credentials.
  w.Header().Set("Location", sessionLocation(publish, path_name, r.URL.RawQuery, (*s)->secret()));
  (void)co_await w.Respond(201, "application/sdp", res.answer);
}

common::Task<void> httpServer::onPatch(httpp::Context& ctx, const std::string& raw_secret) {
  httpp::Request& r = ctx.Req;
  const auto secret = parseSecret(raw_secret);
  if (!secret) {
    co_await writeErrorNoLog(ctx, 400, "invalid secret");
    co_return;
  }
  if (httpp::ParseContentType(r.Header.Get("Content-Type")) != "application/trickle-ice-sdpfrag") {
    co_await writeErrorNoLog(ctx, 400, "invalid Content-Type");
    co_return;
  }
  limitedBody body = co_await readBodyLimited(*r.Body, r.ContentLength);
  if (body.fault == bodyFault::tooLarge) {
    co_await writeErrorNoLog(ctx, 413, "size exceeds maximum allowed");
    co_return;
  }
  if (body.fault == bodyFault::broken) {
    co_await writeErrorNoLog(ctx, 400, body.message);
    co_return;
  }
  protocols::whip::SDPFragment frag;
  // Parsed before the server is asked, so a malformed fragment gets 400 and never reaches a
  // session.
  if (auto st = frag.Unmarshal(common::AsBytes(body.body)); !st) {
    co_await writeErrorNoLog(ctx, 400, st.error().Message());
    co_return;
  }
  auto res = co_await parent_.addSessionCandidates(*secret, std::move(frag));
  if (!res) {
    co_await writeErrorNoLog(ctx, res.error().Is(ErrSessionNotFound) ? 404 : 500, res.error().Message());
    co_return;
  }
  httpp::ResponseWriter& w = ctx.Writer;
  // The result has two layers: an error above, and here an optional fragment. Without one the
  // candidates were simply taken; with one ICE was restarted and the client needs the new
  // fragment.
  if (!res->has_value()) {
    w.WriteHeader(204);
    co_return;
  }
  const common::Bytes out = (*res)->Marshal();
  auto creds = sdpFragmentToCredentials(**res);
  if (!creds) {
    co_await writeErrorNoLog(ctx, 500, creds.error().Message());
    co_return;
  }
  // The quotes are part of an entity tag's syntax: the ufrag "abcd" is sent with them around it.
  w.Header().Set("ETag", "\"" + creds->ufrag + "\"");
  (void)co_await w.Respond(200, "application/trickle-ice-sdpfrag",
                           std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

common::Task<void> httpServer::onDelete(httpp::Context& ctx, const std::string& raw_secret) {
  const auto secret = parseSecret(raw_secret);
  if (!secret) {
    co_await writeErrorNoLog(ctx, 400, "invalid secret");
    co_return;
  }
  auto st = co_await parent_.deleteSession(*secret);
  if (!st) {
    // A well-formed secret without a session gives 404, while one that cannot be parsed was
    // answered with 400 above.
    co_await writeErrorNoLog(ctx, st.error().Is(ErrSessionNotFound) ? 404 : 500, st.error().Message());
    co_return;
  }
  const std::string body = conf::jsonwrapper::Dump(defs::APIOK{}.MarshalJSON());
  (void)co_await ctx.Writer.Respond(200, "application/json; charset=utf-8", body);
}

}  // namespace velm::servers::webrtc
