// The HTTP front of the HLS server: the pre-flight and request steps of
// every request, the choice of the session and the JSON error answers.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/url.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/core/path_manager.hpp"
#include "internal/defs/api_servers.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/httpp/httpp.hpp"
#include "internal/protocols/httpp/router.hpp"
#include "internal/servers/hls/assets.hpp"
#include "internal/servers/hls/front.hpp"
#include "internal/servers/hls/muxer.hpp"
#include "internal/servers/hls/server.hpp"
#include "internal/servers/hls/session.hpp"
#include "internal/servers/pages/pages.hpp"

namespace velm::servers::hls {

namespace {

namespace httpp = protocols::httpp;
using pages::WriteAuthError;
using pages::WriteError;

// The first value of a cookie of the request.
std::optional<std::string> Cookie(const httpp::Request& r, std::string_view name) {
  // A request may carry several Cookie lines, each with pairs separated by ";". The line a=1;
  // hlsSession="x" gives x for hlsSession, and a pair without "=" is skipped.
  for (const auto& line : r.Header.Values("Cookie")) {
    size_t pos = 0;
    while (pos < line.size()) {
      size_t end = line.find(';', pos);
      if (end == std::string::npos) end = line.size();
      std::string_view pair = std::string_view(line).substr(pos, end - pos);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      // Only the first "=" splits the pair, so a value may contain more of them.
      const size_t eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        std::string_view v = pair.substr(eq + 1);
        // The size test keeps a value that is a single quote from counting as both the opening and
        // the closing one.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
      pos = end + 1;
    }
  }
  return std::nullopt;
}

// SameSite=None lets the cookie travel when the player is embedded in a page of another site, and
// browsers accept that only together with Secure. Partitioned keeps a separate cookie for each
// embedding site.
std::string CookieHeader(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + std::string(value) + "; HttpOnly; Secure; SameSite=None; Partitioned";
}

// The status of an error that is neither a refused authentication nor a
// path without stream: 400 for a path name that breaks the rules (the
// request's fault), 500 for anything else.
int StatusOf(const common::Error& err) { return err.Is(conf::ErrInvalidPathName) ? 400 : 500; }

common::Task<void> NotFound(httpp::ResponseWriter& w) {
  (void)co_await w.Respond(404, "text/plain; charset=utf-8", "404 page not found");
}

// The muxer's view of the request: the file name alone and the query the
// session chose.
class MuxerRequest final : public sundrel::Request {
 public:
  MuxerRequest(std::string path, std::string query) : path_(std::move(path)), query_(std::move(query)) {}
  [[nodiscard]] std::string_view Path() const override { return path_; }
  [[nodiscard]] std::string_view RawQuery() const override { return query_; }
  // The HTTP helper does not tell when a client goes; a waiting request ends
  // with the muxer's own time limits.
  common::Task<void> ClientGone() override { co_await never_.Wait(); }

 private:
  // Owned copies, because Path() and RawQuery() hand out views that must stay valid while the
  // muxer works on the request.
  std::string path_;
  std::string query_;
  common::Signal never_;
};

// Passes the muxer's answer on to the HTTP writer and notes whether there was one. A header alone
// does not count: only a status or a body sets `answered`, and onHTTPRequest() turns a false value
// into a 404.
class MuxerResponse final : public sundrel::Response {
 public:
  explicit MuxerResponse(httpp::ResponseWriter& w) : w_(w) {}
  void SetHeader(std::string_view name, std::string_view value) override { w_.Header().Set(name, std::string(value)); }
  void WriteHeader(int status) override {
    answered = true;
    w_.WriteHeader(status);
  }
  common::Task<common::Status> Write(common::SharedBytes bytes) override {
    answered = true;
    // `bytes` lives in the coroutine frame until the write is done, so this view stays valid
    // across the suspension.
    const common::ByteView v = bytes.View();
    co_return co_await w_.Write(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  bool answered = false;

 private:
  httpp::ResponseWriter& w_;
};

}  // namespace

// The access check comes before any header of the page. When it fails nothing more is written
// here, since the check has sent its own answer, such as the 500 for a path that is not
// configured.
common::Task<void> Server::servePlayerPage(httpp::Context& ctx, const std::string& dir) {
  pages::PageAccess access{.Proto = "hls", .PathName = dir};
  if (!co_await pages::CheckAuthOutsideSession(ctx, *PathManager, *this, std::move(access))) co_return;
  ctx.Writer.Header().Set("Cache-Control", "max-age=3600");
  (void)co_await ctx.Writer.Respond(200, "text/html", PlayerPage());
}

// Settles first what needs no session, then gets one in one of three ways: the CDN's by folder, a
// new one for a main playlist, an existing one for stream playlists and media. The muxer sees the
// request only after the session is ready.
common::Task<void> Server::onHTTPRequest(httpp::Context& ctx) {
  httpp::ResponseWriter& w = ctx.Writer;
  httpp::Request& r = ctx.Req;
  // Pre-flight.
  if (r.Method == "OPTIONS" && !r.Header.Get("Access-Control-Request-Method").empty()) {
    w.Header().Set("Access-Control-Allow-Methods", "OPTIONS, GET");
    w.Header().Set("Access-Control-Allow-Headers", "Authorization, Range");
    w.WriteHeader(204);
    co_return;
  }
  // An OPTIONS request without Access-Control-Request-Method is no pre-flight and ends here too,
  // as does HEAD.
  if (r.Method != "GET") {
    co_await NotFound(w);
    co_return;
  }

  const ClassifiedRequest c = ClassifyRequest(r.URL.Path, r.URL.RawQuery);
  switch (c.Kind) {
    case RequestKind::Redirect:
      w.Header().Set("Location", c.Location);
      w.WriteHeader(302);
      co_return;
    case RequestKind::Script:
      w.Header().Set("Cache-Control", "max-age=3600");
      (void)co_await w.Respond(200, "application/javascript", PlayerScript());
      co_return;
    case RequestKind::Folder: co_await servePlayerPage(ctx, c.Dir); co_return;
    case RequestKind::MainPlaylist:
    case RequestKind::StreamPlaylist:
    case RequestKind::Media:
      break;
    case RequestKind::None: co_await NotFound(w); co_return;
  }

  // Decided before the cookie check, so that the CDN gets its playlist at once instead of a
  // redirect.
  const bool cdn = IsCDNRequest(r.Header.Get("Authorization"), CDNSecret);
  // A copy, as the muxer gets a changed query. For a viewer without cookies, "a=b&cookieCheck=1"
  // becomes "a=b&session=" followed by the secret.
  std::string raw_query = r.URL.RawQuery;
  std::shared_ptr<Session> session;
  if (cdn) {
    session = findOrCreateCDNSession(c.Dir);
    if (session == nullptr) {
      co_await WriteError(w, 500, "server is closing");
      co_return;
    }
  } else if (c.Kind == RequestKind::MainPlaylist) {
    auto q = common::ParseQuery(raw_query);
    const auto check = q ? common::QueryValue(*q, "cookieCheck") : std::nullopt;
    // The first visit sets a test cookie and redirects to the same address with cookieCheck=1. On
    // the second visit that parameter stops a further redirect, so a client that drops cookies
    // does not loop. A query that cannot be parsed counts as a first visit.
    if (check != "1") {
      w.Header().Add("Set-Cookie", CookieHeader("cookieCheck", "1"));
      // If the old query cannot be parsed it is dropped for cookieCheck=1 alone, which the next
      // request can parse and pass with.
      w.Header().Set("Location",
                     pages::RedirectLocation(r.URL.Path, WithCookieCheck(raw_query).value_or("cookieCheck=1"), false));
      w.WriteHeader(302);
      co_return;
    }
    raw_query = WithoutCookieCheck(raw_query).value_or("");
    const auto creds = httpp::Credentials(r);
    session = createNonCDNSession({.RemoteAddr = httpp::RemoteAddr(ctx),
                                   .PathName = c.Dir,
                                   .Query = raw_query,
                                   .UserAgent = r.Header.Get("User-Agent"),
                                   .Credentials = std::make_shared<const auth::Credentials>(creds)});
    if (session == nullptr) {
      co_await WriteError(w, 500, "server is closing");
      co_return;
    }
  } else {
    auto q = common::ParseQuery(raw_query);
    const auto secret =
        SessionSecret(Cookie(r, "hlsSession"), q ? common::QueryValue(*q, "session") : std::nullopt);
    // An error is the server's failure and gives 500. A null session gives 401: no secret, an
    // unknown one, or one used from another client address, since the address is part of the
    // lookup.
    auto found = findNonCDNSession(c.Dir, secret, ctx.ClientIP());
    if (!found) {
      co_await WriteError(w, 500, found.error().Message());
      co_return;
    }
    if (*found == nullptr) {
      co_await WriteError(w, 401, "session not found");
      co_return;
    }
    session = *found;
  }

  // The set-up's error, answered before anything of the session is sent.
  if (auto ready = co_await session->ready(); !ready) {
    const common::Error& err = ready.error();
    // True means the answer has been sent, so the empty branch below must write nothing more.
    const bool answered = co_await WriteAuthError(w, err);
    if (answered) {
    } else if (err.Is(defs::ErrPathNoStreamAvailable)) {
      co_await WriteError(w, 404, err.Message());
    } else {
      co_await WriteError(w, StatusOf(err), err.Message());
    }
    co_return;
  }

  // The CDN is recognised by its header on each request and needs no secret. Leaving it out also
  // keeps a session's value out of playlists the CDN may cache.
  if (!cdn) {
    // The test cookie came back, so the secret can travel as a cookie. Otherwise it goes into the
    // query, from where it reaches the addresses inside the playlists.
    if (Cookie(r, "cookieCheck") == "1") {
      w.Header().Add("Set-Cookie", CookieHeader("hlsSession", session->secret().String()));
    } else {
      auto q = common::ParseQuery(raw_query);
      auto pairs = q ? std::move(*q) : std::vector<std::pair<std::string, std::string>>{};
      // Old session values go first, so that the new query names exactly one session.
      std::erase_if(pairs, [](const auto& kv) { return kv.first == "session"; });
      pairs.emplace_back("session", session->secret().String());
      raw_query = common::EncodeQuery(std::move(pairs));
    }
  }

  // Both adapters live in this frame and are passed by reference, so they have to outlast the
  // await on handleRequest().
  MuxerRequest mreq(c.File, raw_query);
  MuxerResponse mres(w);
  if (auto st = co_await session->handleRequest(mreq, mres); !st) {
    co_await WriteError(w, 500, st.error().Message());
    co_return;
  }
  if (!mres.answered) co_await NotFound(w);
}

}  // namespace velm::servers::hls
