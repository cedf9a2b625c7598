/*
 * Runs three listeners that feed one set of sessions, and serves the browser pages beside them.
 * Initialize starts the actor, the certificate loader, the page server, HTTP/3 and native QUIC in
 * that order, and registers with the metrics last. An HTTP/3 CONNECT goes through onConnect and a
 * native connection through the listener's accept loop; both end in newSession. The session set is
 * touched only by functions run in the actor, so it needs no lock. Close sets the closing flag,
 * ends sessions, listeners and loader, waits for the wait group and stops the actor last.
 */
#include "internal/servers/moq/server.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "common/encoding.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/protocols/httpp/httpp.hpp"
#include "internal/protocols/httpp/router.hpp"
#include "internal/protocols/httpp3/server.hpp"
#include "internal/protocols/moq/conn.hpp"
#include "internal/protocols/moq/webtransport_httpp3.hpp"
#include "internal/servers/moq/assets.hpp"
#include "internal/servers/moq/listener.hpp"
#include "internal/servers/pages/pages.hpp"
#include "internal/tls/cert_loader.hpp"

namespace velm::servers::moq {

namespace httpp = protocols::httpp;

namespace {

constexpr std::string_view kProtocolsHeader = "WT-Available-Protocols";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Cuts at the last colon, so "[::]:8892" gives 8892; an address with no colon or no number after
// it gives 0.
int portOf(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return 0;
  try {
    return std::stoi(address.substr(colon + 1));
  } catch (const std::exception&) {
    return 0;
  }
}

common::Task<void> notFound(httpp::ResponseWriter& w) {
  (void)co_await w.Respond(404, "text/plain; charset=utf-8", "404 page not found");
}

}  // namespace

const std::vector<std::string>& supportedMoqtVersions() {
  static const std::vector<std::string> kVersions = {"moqt-19", "moqt-18", "moqt-17", "moqt-16"};
  return kVersions;
}

// Collects the offered names, then walks our own list, so our order decides and not the client's:
// for "moqt-16, moqt-18;a=1" the offers are moqt-16 and moqt-18, and the result is moqt-18.
std::string selectMoqtVersion(std::string_view header) {
  std::vector<std::string_view> offered;
  size_t pos = 0;
  // After the last item pos becomes size + 1, which ends the loop; an empty header gets one pass
  // whose empty item is dropped.
  while (pos <= header.size()) {
    size_t end = header.find(',', pos);
    if (end == std::string_view::npos) end = header.size();
    std::string_view item = trim(header.substr(pos, end - pos));
    // Without a ";" find returns npos and substr keeps the whole item.
    item = trim(item.substr(0, item.find(';')));
    while (!item.empty() && item.front() == '"') item.remove_prefix(1);
    while (!item.empty() && item.back() == '"') item.remove_suffix(1);
    if (!item.empty()) offered.push_back(item);
    pos = end + 1;
  }
  for (const auto& v : supportedMoqtVersions()) {
    if (std::find(offered.begin(), offered.end(), v) != offered.end()) return v;
  }
  return {};
}

Server::Server() = default;

Server::~Server() {
  // actor_ is null when Initialize was not called or failed, and there is nothing to close then.
  if (actor_ && !closed_) Close();
}

void Server::LogText(logger::Level level, std::string_view text) {
  std::string line = "[MoQ] ";
  line += text;
  Parent->LogText(level, line);
}

common::Status Server::Initialize() {
  // Made before any listener opens, because a connection can ask for a session as soon as one
  // does.
  actor_ = std::make_unique<common::Actor>(*Runtime);

  loader_ = std::make_unique<tls::CertLoader>();
  loader_->Runtime = Runtime;
  loader_->CertPath = ServerCert;
  loader_->KeyPath = ServerKey;
  loader_->AllowAuto = true;
  loader_->Parent = this;
  // Resetting the actor puts the server back in its "not started" state, which Close and the
  // destructor recognise by the null pointer. Each failing step below first undoes the steps
  // before it.
  auto fail = [this](common::Error e) -> common::Status {
    actor_->Close();
    actor_.reset();
    return common::Fail(std::move(e));
  };
  if (auto st = loader_->Initialize(); !st) return fail(std::move(st.error()));

  // On failure initializeHTTP has already closed its own servers, which leaves the loader to this
  // branch.
  if (auto st = initializeHTTP(); !st) {
    loader_->Close();
    return fail(std::move(st.error()));
  }

  native_ = std::make_unique<nativeListener>();
  native_->Address = QUICAddress;
  // A raw pointer: the loader must outlive the listeners. Close stops it after them, and it is
  // declared before them, so it is destroyed after them too.
  native_->GetCertificate = [loader = loader_.get()] { return loader->GetCertificate(); };
  native_->UDPReadBufferSize = UDPReadBufferSize;
  native_->Parent = this;
  native_->Runtime = Runtime;
  if (auto st = native_->Initialize(); !st) {
    native_.reset();
    closeHTTP();
    loader_->Close();
    return fail(std::move(st.error()));
  }

  Log(logger::Level::Info, "started with listeners on %s (TCP/HTTP2), %s (UDP/HTTP3), %s (UDP/QUIC)", HTTP2Address,
      HTTP3Address, QUICAddress);
  // Last, so that a failed start leaves no pointer to this server in the metrics.
  if (Metrics != nullptr) Metrics->SetMoQServer(this);
  return common::Ok();
}

common::Status Server::initializeHTTP() {
  router_ = std::make_unique<httpp::Router>();
  router_->SetTrustedProxies(TrustedProxies);
  // Answers CORS preflights before the page handler sees them, which would return 404 for any
  // method but GET. An OPTIONS request without the preflight header goes on to that handler.
  router_->Use([](httpp::Context& ctx) -> common::Task<void> {
    if (ctx.Req.Method == "OPTIONS" && !ctx.Req.Header.Get("Access-Control-Request-Method").empty()) {
      ctx.Writer.Header().Set("Access-Control-Allow-Methods", "OPTIONS, GET, POST");
      ctx.Writer.WriteHeader(204);
      ctx.Abort();
      co_return;
    }
    co_await ctx.Next();
  });
  // No route is registered, so every request falls through to onPageRequest, which sorts them by
  // the shape of the path.
  router_->NoRoute([this](httpp::Context& ctx) { return onPageRequest(ctx); });

  http2_ = std::make_unique<httpp::Server>();
  http2_->Runtime = Runtime;
  http2_->Address = HTTP2Address;
  http2_->AllowOrigins = AllowOrigins;
  http2_->ReadTimeout = ReadTimeout;
  http2_->WriteTimeout = WriteTimeout;
  http2_->Encryption = true;
  http2_->GetCertificate = [loader = loader_.get()]() -> common::Result<std::shared_ptr<const tls::Certificate>> {
    return loader->GetCertificate();
  };
  http2_->Handler = router_->AsHandler();
  http2_->Parent = this;
  if (auto st = http2_->Initialize(); !st) {
    http2_.reset();
    return st;
  }

  router3_ = std::make_unique<httpp::Router>();
  router3_->NoRoute([this](httpp::Context& ctx) { return onConnect(ctx); });
  http3_ = std::make_unique<protocols::httpp3::Server>();
  http3_->Runtime = Runtime;
  http3_->Address = HTTP3Address;
  http3_->UDPReadBufferSize = static_cast<int>(UDPReadBufferSize);
  http3_->EnableWebTransport = true;
  http3_->Handler = router3_->AsHandler();
  http3_->Parent = this;
  if (auto st = http3_->Initialize(); !st) {
    http3_.reset();
    // The page server is already listening here, and the caller does not close it on this error.
    http2_->Close();
    http2_.reset();
    return st;
  }
  return common::Ok();
}

void Server::closeHTTP() {
  if (http3_) http3_->Close();
  if (http2_) http2_->Close();
}

int Server::HTTP2Port() const { return http2_ ? portOf(http2_->ListenAddress()) : 0; }
int Server::HTTP3Port() const { return http3_ ? portOf(http3_->LocalAddr()) : 0; }
int Server::QUICPort() const { return native_ ? native_->Port() : 0; }

// Uses the HTTP/3 server's certificate and not the loader's, since the two differ and browsers
// check this value against the WebTransport connection.
std::string Server::Fingerprint() const {
  auto cert = http3_ ? http3_->Certificate() : nullptr;
  return cert ? cert->LeafFingerprint() : std::string();
}

// ---- page server ----

common::Task<void> Server::onPageRequest(httpp::Context& ctx) {
  // The order of the tests matters: fixed suffixes come first, then pages. Suffixes match at any
  // depth, so "/cam/reader.js" and "/a/b/reader.js" give the same script.
  httpp::ResponseWriter& w = ctx.Writer;
  if (ctx.Req.Method != "GET") {
    co_await notFound(w);
    co_return;
  }
  const std::string& p = ctx.Req.URL.Path;
  if (p.ends_with("/authmirror")) {
    co_await serveAuthMirror(ctx);
  } else if (p.ends_with("/fingerprint")) {
    co_await serveFingerprint(ctx);
  } else if (p.ends_with("/reader.js") || p.ends_with("/publisher.js")) {
    w.Header().Set("Cache-Control", "max-age=3600");
    (void)co_await w.Respond(200, "application/javascript", p.ends_with("/reader.js") ? ReaderJS() : PublisherJS());
  } else if (p == "/favicon.ico" || p.size() < 2) {
    co_await notFound(w);
  } else if (p.ends_with("/publish") && p.size() >= 9) {
    // Drops the leading "/" and the 8 characters of "/publish": "/cam/publish" has 12, so 3
    // remain, "cam". A bare "/publish" has only 8 and falls through to the redirect, as a path of
    // that name.
    co_await servePage(ctx, p.substr(1, p.size() - 1 - 8), true);
  } else if (p.ends_with('/')) {
    // "/cam/" becomes "cam". The size is at least 2 here, as "/" was answered above, so the
    // subtraction cannot wrap.
    co_await servePage(ctx, p.substr(1, p.size() - 2), false);
  } else {
    w.Header().Set("Location", pages::RedirectLocation(p, ctx.Req.URL.RawQuery, true));
    w.WriteHeader(302);
  }
}

common::Task<void> Server::serveAuthMirror(httpp::Context& ctx) {
  const std::string header = ctx.Req.Header.Get("Authorization");
  if (!header.starts_with("Basic ")) {
    co_await pages::WriteError(ctx.Writer, 400, "missing basic auth header");
    co_return;
  }
  auto plain = common::Base64Decode(std::string_view(header).substr(6));
  if (!plain) {
    co_await pages::WriteError(ctx.Writer, 400,
                               common::Errorf("invalid basic auth header: %w", plain.error()).Message());
    co_return;
  }
  const std::string text(plain->begin(), plain->end());
  // The first colon splits, so a password may contain more of them: "bob:a:b" gives user "bob" and
  // pass "a:b".
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    co_await pages::WriteError(ctx.Writer, 400, "invalid basic auth header: missing colon");
    co_return;
  }
  const nlohmann::json body = {{"user", text.substr(0, colon)}, {"pass", text.substr(colon + 1)}};
  (void)co_await ctx.Writer.Respond(200, "application/json; charset=utf-8", conf::jsonwrapper::Dump(body));
}

common::Task<void> Server::serveFingerprint(httpp::Context& ctx) {
  const std::string fp = Fingerprint();
  if (fp.empty()) {
    co_await pages::WriteError(ctx.Writer, 500, "empty certificate");
    co_return;
  }
  (void)co_await ctx.Writer.Respond(200, "text/plain; charset=utf-8", fp);
}

common::Task<void> Server::servePage(httpp::Context& ctx, std::string path_name, bool publish) {
  pages::PageAccess access{.Proto = "moq", .PathName = std::move(path_name), .Publish = publish};
  // On false the handler stops without writing a response of its own.
  if (!co_await pages::CheckAuthOutsideSession(ctx, *PathManager, *this, std::move(access))) co_return;
  (void)co_await ctx.Writer.Respond(200, "text/html", publish ? PublishIndex() : ReadIndex());
}

// ---- WebTransport ----

common::Task<void> Server::onConnect(httpp::Context& ctx) {
  httpp::Request& r = ctx.Req;
  if (r.Method != "CONNECT") {
    co_await notFound(ctx.Writer);
    co_return;
  }
  std::string path_name = r.URL.Path.empty() ? std::string() : r.URL.Path.substr(1);
  // The size test keeps the name from becoming empty. "/cam/moq" gives "cam", while "/moq" was
  // already cut to "moq", does not match the suffix, and stays a path of that name.
  if (path_name.ends_with("/moq") && path_name.size() > 4) path_name.resize(path_name.size() - 4);
  if (path_name.empty()) {
    co_await notFound(ctx.Writer);
    co_return;
  }
  const std::string offered = r.Header.Get(kProtocolsHeader);
  if (offered.empty()) {
    co_await pages::WriteError(ctx.Writer, 400, common::Sprintf("missing %s header", kProtocolsHeader));
    co_return;
  }
  std::string version = selectMoqtVersion(offered);
  if (version.empty()) {
    co_await pages::WriteError(ctx.Writer, 400, common::Sprintf("no supported MoQ version in %s", kProtocolsHeader));
    co_return;
  }
  // On the HTTP/3 writer itself: the router's wrapper does not send its
  // header fields with the upgrade.
  httpp::ResponseWriter* inner = &ctx.Writer;
  while (inner->Unwrap() != nullptr) inner = inner->Unwrap();
  // Must be set before Upgrade, which sends the response. The value carries its own double quotes,
  // as the items of the offer may.
  inner->Header().Set("WT-Protocol", "\"" + version + "\"");
  auto upgraded = http3_->Upgrade(ctx.Writer, r);
  if (!upgraded) {
    co_await pages::WriteError(ctx.Writer, 400,
                               common::Errorf("webtransport upgrade failed: %w", upgraded.error()).Message());
    co_return;
  }
  session::Config c;
  c.Conn = std::make_shared<protocols::moq::ConnWebTransport>(protocols::moq::WrapHTTP3Session(std::move(*upgraded)),
                                                              nullptr, nullptr);
  c.Version = std::move(version);
  c.WebTransport = true;
  c.PathName = std::move(path_name);
  c.Query = r.URL.RawQuery;
  c.UserAgent = r.Header.Get("User-Agent");
  // Kept because c is moved into newSession; after the upgrade a refusal can only be told by
  // closing the connection, no longer by an HTTP status.
  auto conn = c.Conn;
  auto s = co_await newSession(std::move(c));
  if (!s) conn->CloseWithError(0, s.error().Message());
}

// ---- actor ----

common::Task<common::Result<std::shared_ptr<session>>> Server::newSession(session::Config c) {
  // Fills in what all sessions share; the listeners set only what belongs to their connection. The
  // flag is tested inside the actor function, so the test and the insertion cannot be split by the
  // function with which Close ends the sessions.
  c.PathManager = PathManager;
  c.Parent = this;
  c.WG = &wg_;
  c.Runtime = Runtime;
  auto create = [this, c = std::move(c)]() mutable -> common::Result<std::shared_ptr<session>> {
    if (closing_.load(std::memory_order_acquire)) return common::Fail(common::ErrTerminated);
    auto s = std::make_shared<session>(std::move(c));
    s->initialize();
    sessions_.push_back(s);
    return s;
  };
  co_return co_await actor_->Call(std::move(create));
}

void Server::closeSession(const std::shared_ptr<session>& s) {
  // Counted, so that Close waits for the removal too.
  wg_.Add();
  // Posted rather than done in place, so a session that ends while the actor walks the set cannot
  // invalidate that loop. The captured pointer keeps the session alive until it is erased.
  boost::asio::post(actor_->GetStrand(), [this, s] {
    std::erase(sessions_, s);
    wg_.Done();
  });
}

// The items are built in the actor and returned by value, so the caller holds no reference into
// the set.
defs::APIResult<defs::APIMoQSessionList> Server::APISessionsList() {
  auto list = [this]() -> common::Result<defs::APIMoQSessionList> {
    if (closing_.load(std::memory_order_acquire)) return common::Fail(common::ErrTerminated);
    defs::APIMoQSessionList out;
    for (const auto& s : sessions_) out.Items.push_back(s->apiItem());
    return out;
  };
  co_return co_await actor_->Call(std::move(list));
}

defs::APIResult<defs::APIMoQSession> Server::APISessionsGet(common::UUID id) {
  auto get = [this, id]() -> common::Result<defs::APIMoQSession> {
    if (closing_.load(std::memory_order_acquire)) return common::Fail(common::ErrTerminated);
    for (const auto& s : sessions_) {
      if (s->ID() == id) return s->apiItem();
    }
    return common::Fail(ErrSessionNotFound);
  };
  co_return co_await actor_->Call(std::move(get));
}

// Success means that the session was told to close, not that it is gone: its removal is a later
// actor function, so a list right after may still show it.
common::Task<common::Status> Server::APISessionsKick(common::UUID id) {
  auto kick = [this, id]() -> common::Status {
    if (closing_.load(std::memory_order_acquire)) return common::Fail(common::ErrTerminated);
    for (const auto& s : sessions_) {
      if (s->ID() == id) {
        // Its task ends it and removes it.
        s->Close();
        return common::Ok();
      }
    }
    return common::Fail(ErrSessionNotFound);
  };
  co_return co_await actor_->Call(std::move(kick));
}

void Server::Close() {
  if (closed_ || !actor_) return;  // closed already, or never started
  closed_ = true;
  Log(logger::Level::Info, "closing");
  // Unregistering waits for running metrics requests: not from the pool.
  if (Metrics != nullptr) Metrics->SetMoQServer(nullptr);
  // Set before close_all is queued: a creation that the actor runs earlier leaves its session in
  // the set to be closed, and one that it runs later sees the flag and fails.
  closing_.store(true, std::memory_order_release);
  // No session is made after this: every one made before is closed.
  auto close_all = [this] {
    for (const auto& s : sessions_) s->Close();
  };
  (void)actor_->CallBlocking(std::move(close_all));
  common::RunBlocking(*Runtime, native_->AsyncClose());
  closeHTTP();
  // After the listeners, whose certificate callbacks call into the loader.
  loader_->Close();
  // Before the actor closes, because the removals counted here still have to run in it.
  wg_.WaitBlocking();
  actor_->Close();
  Log(logger::Level::Debug, "closed");
}

}  // namespace velm::servers::moq
