/*
 * Keeps two registries, muxers by path name and sessions by secret or, for CDN sessions, by path,
 * and ties them to the HTTP listener, the path manager and the metrics. Muxers enter when a path
 * becomes ready or through getOrCreateMuxer, and leave when they end, when their path goes or at
 * shutdown. Each registry has its own mutex, and insertions test closed_ under it, so nothing
 * enters after beginClose has emptied them. Objects are cancelled or closed only after the lock is
 * released, because their end leads back into closeMuxer or closeSession.
 */
#include "internal/servers/hls/server.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/use_future.hpp>

#include "common/actor.hpp"
#include "common/blocking.hpp"
#include "internal/protocols/httpp/httpp.hpp"
#include "internal/protocols/httpp/router.hpp"
#include "internal/servers/hls/muxer.hpp"
#include "internal/servers/hls/session.hpp"

namespace velm::servers::hls {

// The factory itself, not its task, goes to co_spawn, which keeps it alive while the coroutine
// runs; the captures of a coroutine lambda live in the lambda object and would otherwise dangle.
// Since post never runs the handler inline, the task cannot start inside the caller, which may
// hold a lock.
void SpawnTask(common::Runtime& rt, std::function<common::Task<void>()> make_task) {
  auto strand = rt.MakeStrand();
  common::asio::post(strand, [strand, make_task = std::move(make_task)]() mutable {
    common::asio::co_spawn(strand, std::move(make_task),
                           [](std::exception_ptr e) { common::actordetail::ReportTaskFailure(e); });
  });
}

Server::Server() = default;
Server::~Server() = default;

void Server::LogText(logger::Level level, std::string_view text) {
  Parent->LogText(level, "[HLS] " + std::string(text));
}

common::Task<common::Status> Server::Initialize() {
  // With an empty Address there is no listener, but the server still registers with the path
  // manager and makes automatic muxers.
  if (!Address.empty()) {
    // A router without routes: every request reaches the front, with the
    // client address resolved behind the trusted proxies.
    auto router = std::make_unique<protocols::httpp::Router>();
    router->SetTrustedProxies(TrustedProxies);
    router->NoRoute([this](protocols::httpp::Context& ctx) { return onHTTPRequest(ctx); });
    auto http = std::make_unique<protocols::httpp::Server>();
    http->Runtime = Runtime;
    http->Address = Address;
    http->AllowOrigins = AllowOrigins;
    http->DumpPackets = DumpPackets;
    http->DumpPacketsPrefix = std::string(Encryption ? "hlss" : "hls") + "_server_conn";
    http->ReadTimeout = ReadTimeout;
    http->WriteTimeout = WriteTimeout;
    http->Encryption = Encryption;
    http->ServerCert = ServerCert;
    http->ServerKey = ServerKey;
    http->Parent = this;
    http->Handler = router->AsHandler();
    // On failure the members stay null and nothing has been registered yet, so ListenAddress
    // answers "" and Close skips the HTTP server.
    if (auto st = http->Initialize(); !st) co_return st;
    router_ = std::move(router);
    httpServer_ = std::move(http);
    Log(logger::Level::Info, "started with listener on %s (TCP/%s)", Address, Encryption ? "HTTPS" : "HTTP");
  }
  // The lock is not held while the path manager answers (its task calls
  // PathReady, which takes it): a path that became ready meanwhile gets its
  // muxer from PathReady, and the rule below skips it.
  auto ready = co_await PathManager->SetHLSServer(this);
  {
    std::unique_lock lock(muxersMutex_);
    // A close during the wait above has already emptied the registry; a muxer added now would
    // never be told to end.
    if (!closed_.load()) {
      for (const auto& p : ready) createAutomaticMuxerLocked(*p);
    }
  }
  if (Metrics != nullptr) Metrics->SetHLSServer(this);
  co_return common::Ok();
}

common::Task<void> Server::beginClose() {
  // Set before the locks are taken: a concurrent insertion either finishes first and is collected
  // below, or sees the flag and is refused.
  closed_.store(true);
  std::map<std::string, std::shared_ptr<Muxer>> muxers;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    // Code that needs both mutexes must take them in this order, muxers first, or it can deadlock
    // with this block.
    std::unique_lock lock(muxersMutex_);
    std::unique_lock slock(sessionsMutex_);
    muxers.swap(muxers_);
    for (auto& [secret, s] : sessionsBySecret_) sessions.push_back(s);
    for (auto& [path, s] : cdnSessionsByPath_) sessions.push_back(s);
    sessionsBySecret_.clear();
    cdnSessionsByPath_.clear();
  }
  (void)co_await PathManager->SetHLSServer(nullptr);
  // The local copies keep the objects alive here. When they end and report back, closeMuxer and
  // closeSession find no entry and change nothing.
  for (auto& s : sessions) s->cancel();
  for (auto& [name, m] : muxers) m->Close();
}

std::string Server::ListenAddress() const { return httpServer_ != nullptr ? httpServer_->ListenAddress() : ""; }

void Server::Close() {
  Log(logger::Level::Info, "closing");
  // Unregistering waits for the metrics requests that are still calling
  // this server, which it can do only outside the pool (where they run).
  if (Metrics != nullptr) Metrics->SetHLSServer(nullptr);
  // Blocks the calling thread until the coroutine is done, so Close must not be called from a pool
  // thread.
  common::RunBlocking(*Runtime, beginClose());
  if (httpServer_ != nullptr) httpServer_->Close();
  wg_.WaitBlocking();
  Log(logger::Level::Debug, "closed");
}

void Server::PathReady(const std::shared_ptr<defs::Path>& path) {
  std::unique_lock lock(muxersMutex_);
  if (closed_.load()) return;
  createAutomaticMuxerLocked(*path);
}

void Server::PathNotReady(const std::shared_ptr<defs::Path>& path) {
  std::shared_ptr<Muxer> removed;
  {
    std::unique_lock lock(muxersMutex_);
    if (closed_.load()) return;
    auto it = muxers_.find(path->Name());
    // A muxer with an author is left alone here; as a reader of the path it is ended by the path
    // itself or by its idleness test.
    if (it == muxers_.end() || it->second->hasAuthor()) return;
    // Taken out at once, so a path that is ready again gets a new muxer even while the old one is
    // still ending.
    removed = std::move(it->second);
    muxers_.erase(it);
  }
  removed->Close();
}

// An existing muxer is returned whatever the other arguments are. Otherwise, with AlwaysRemux set
// and on_demand false the caller gets ErrMuxerWaiting, as PathReady will make the muxer; on_demand
// true creates one for the paths that createAutomaticMuxerLocked skips.
common::Result<std::shared_ptr<Muxer>> Server::getOrCreateMuxer(const std::string& path_name,
                                                                const MuxerAuthor* author, bool on_demand) {
  std::unique_lock lock(muxersMutex_);
  if (closed_.load()) return common::Fail(common::ErrTerminated);
  if (auto it = muxers_.find(path_name); it != muxers_.end()) return it->second;
  if (!AlwaysRemux || on_demand) return createMuxerLocked(path_name, author);
  return common::Fail(ErrMuxerWaiting);
}

// The caller holds muxersMutex_. A path without a configuration counts as not on demand.
void Server::createAutomaticMuxerLocked(const defs::Path& path) {
  if (!AlwaysRemux) return;
  const auto conf = path.SafeConf();
  if (conf != nullptr && conf->SourceOnDemand) return;
  const std::string name = path.Name();
  if (muxers_.contains(name)) return;
  createMuxerLocked(name, nullptr);
}

// The caller holds muxersMutex_. The author is read only during this call, and a null one makes a
// muxer that PathNotReady removes and that has no idleness test.
std::shared_ptr<Muxer> Server::createMuxerLocked(const std::string& path_name, const MuxerAuthor* author) {
  auto m = std::make_shared<Muxer>(*this, path_name, author != nullptr,
                                   author != nullptr ? author->RemoteAddr() : std::string(),
                                   author != nullptr ? author->Query() : std::string());
  // The task may end on another thread before the next line, but its closeMuxer waits for the
  // mutex held here, so it erases the entry after the insertion and no dead muxer stays listed.
  m->initialize();
  muxers_[path_name] = m;
  return m;
}

void Server::closeMuxer(const std::shared_ptr<Muxer>& m) {
  std::unique_lock lock(muxersMutex_);
  auto it = muxers_.find(m->PathName());
  // Compares the pointer, not just the name: a successor may already be registered under the same
  // path and must stay.
  if (it != muxers_.end() && it->second == m) muxers_.erase(it);
}

defs::APIResult<defs::APIHLSMuxer> Server::APIMuxersGet(std::string path) {
  if (closed_.load()) co_return common::Fail(common::ErrTerminated);
  std::shared_ptr<Muxer> m;
  {
    std::shared_lock lock(muxersMutex_);
    auto it = muxers_.find(path);
    if (it != muxers_.end()) m = it->second;
  }
  if (m == nullptr) co_return common::Fail(defs::ErrMuxerNotFound);
  co_return m->apiItem();
}

defs::APIResult<defs::APIHLSMuxerList> Server::APIMuxersList() {
  if (closed_.load()) co_return common::Fail(common::ErrTerminated);
  std::vector<std::shared_ptr<Muxer>> muxers;
  {
    std::shared_lock lock(muxersMutex_);
    for (const auto& [name, m] : muxers_) muxers.push_back(m);
  }
  // The map yields names in order and the sort is stable, so muxers created at the same instant
  // stay sorted by name.
  std::stable_sort(muxers.begin(), muxers.end(),
                   [](const auto& a, const auto& b) { return a->created() < b->created(); });
  defs::APIHLSMuxerList list;
  for (const auto& m : muxers) list.Items.push_back(m->apiItem());
  co_return list;
}

// Search and insertion share one exclusive lock, so simultaneous first requests for a path get the
// same session. Null means the server is closing.
std::shared_ptr<Session> Server::findOrCreateCDNSession(const std::string& path_name) {
  std::unique_lock lock(sessionsMutex_);
  if (closed_.load()) return nullptr;
  if (auto it = cdnSessionsByPath_.find(path_name); it != cdnSessionsByPath_.end()) return it->second;
  auto s = std::make_shared<Session>(*this, SessionParams{.PathName = path_name, .IsCDN = true});
  s->initialize();
  cdnSessionsByPath_[path_name] = s;
  return s;
}

std::shared_ptr<Session> Server::createNonCDNSession(SessionParams params) {
  std::unique_lock lock(sessionsMutex_);
  if (closed_.load()) return nullptr;
  // Overrides what the caller passed, because closeSession and APISessionsKick choose the map by
  // isCDN().
  params.IsCDN = false;
  auto s = std::make_shared<Session>(*this, std::move(params));
  s->initialize();
  sessionsBySecret_[s->secret()] = s;
  return s;
}

// Has three outcomes: an error while closing, a session, or a successful null pointer. A secret
// that exists but belongs to another path or client IP gives the same null as an unknown one, so
// callers must test the pointer too.
common::Result<std::shared_ptr<Session>> Server::findNonCDNSession(const std::string& path_name,
                                                                   const std::optional<common::UUID>& secret,
                                                                   const std::string& client_ip) {
  if (closed_.load()) return common::Fail("server is closing");
  if (!secret) return std::shared_ptr<Session>();
  std::shared_lock lock(sessionsMutex_);
  auto it = sessionsBySecret_.find(*secret);
  if (it == sessionsBySecret_.end() || it->second->pathName() != path_name || it->second->ip() != client_ip) {
    return std::shared_ptr<Session>();
  }
  return it->second;
}

void Server::closeSession(const std::shared_ptr<Session>& s) {
  std::unique_lock lock(sessionsMutex_);
  if (s->isCDN()) {
    auto it = cdnSessionsByPath_.find(s->pathName());
    // After a kick, a new request can register session B for the path before the kicked session A
    // reports its end; the comparison then keeps B.
    if (it != cdnSessionsByPath_.end() && it->second == s) cdnSessionsByPath_.erase(it);
  } else {
    auto it = sessionsBySecret_.find(s->secret());
    if (it != sessionsBySecret_.end() && it->second == s) sessionsBySecret_.erase(it);
  }
}

// The caller holds sessionsMutex_, shared or exclusive. Neither map is keyed by id, so the search
// is linear.
std::shared_ptr<Session> Server::findByIDLocked(const common::UUID& id) const {
  for (const auto& [path, s] : cdnSessionsByPath_) {
    if (s->uuid() == id) return s;
  }
  for (const auto& [secret, s] : sessionsBySecret_) {
    if (s->uuid() == id) return s;
  }
  return nullptr;
}

defs::APIResult<defs::APIHLSSession> Server::APISessionsGet(common::UUID id) {
  if (closed_.load()) co_return common::Fail(common::ErrTerminated);
  std::shared_ptr<Session> s;
  {
    std::shared_lock lock(sessionsMutex_);
    s = findByIDLocked(id);
  }
  if (s == nullptr) co_return common::Fail(defs::ErrSessionNotFound);
  co_return s->apiItem();
}

common::Task<common::Status> Server::APISessionsKick(common::UUID id) {
  if (closed_.load()) co_return common::Fail(common::ErrTerminated);
  std::shared_ptr<Session> s;
  {
    // Exclusive from the search to the erasure: of two kicks for one id, the second gets
    // ErrSessionNotFound, and erasing by key cannot hit a successor.
    std::unique_lock lock(sessionsMutex_);
    s = findByIDLocked(id);
    if (s == nullptr) co_return common::Fail(defs::ErrSessionNotFound);
    if (s->isCDN()) {
      cdnSessionsByPath_.erase(s->pathName());
    } else {
      sessionsBySecret_.erase(s->secret());
    }
  }
  s->cancel();
  co_return common::Ok();
}

defs::APIResult<defs::APIHLSSessionList> Server::APISessionsList() {
  if (closed_.load()) co_return common::Fail(common::ErrTerminated);
  std::vector<std::shared_ptr<Session>> sessions;
  {
    std::shared_lock lock(sessionsMutex_);
    for (const auto& [path, s] : cdnSessionsByPath_) sessions.push_back(s);
    for (const auto& [secret, s] : sessionsBySecret_) sessions.push_back(s);
  }
  // Sessions with equal creation times keep the order of collection, CDN sessions first.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const auto& a, const auto& b) { return a->created() < b->created(); });
  defs::APIHLSSessionList list;
  for (const auto& s : sessions) list.Items.push_back(s->apiItem());
  co_return list;
}

}  // namespace velm::servers::hls
