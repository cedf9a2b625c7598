#include "internal/servers/hls/server.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/asio/use_future.hpp>

#include "common/actor.hpp"
#include "internal/servers/hls/muxer.hpp"

namespace velm::servers::hls {

Server::Server() = default;
Server::~Server() = default;

void Server::LogText(logger::Level level, std::string_view text) {
  Parent->LogText(level, "[HLS] " + std::string(text));
}

common::Task<common::Status> Server::Initialize() {
  // The lock is not held while the path manager answers (its task calls
  // PathReady, which takes it): a path that became ready meanwhile gets its
  // muxer from PathReady, and the rule below skips it.
  auto ready = co_await PathManager->SetHLSServer(this);
  {
    std::unique_lock lock(muxersMutex_);
    if (!closed_.load()) {
      for (const auto& p : ready) createAutomaticMuxerLocked(*p);
    }
  }
  co_return common::Ok();
}

common::Task<void> Server::AsyncClose() {
  Log(logger::Level::Info, "closing");
  closed_.store(true);
  std::map<std::string, std::shared_ptr<Muxer>> muxers;
  {
    std::unique_lock lock(muxersMutex_);
    muxers.swap(muxers_);
  }
  (void)co_await PathManager->SetHLSServer(nullptr);
  for (auto& [name, m] : muxers) m->Close();
  co_await wg_.Wait();
  Log(logger::Level::Debug, "closed");
}

void Server::Close() {
  common::asio::co_spawn(Runtime->Context(), AsyncClose(), common::asio::use_future).get();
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
    if (it == muxers_.end() || it->second->hasAuthor()) return;
    removed = std::move(it->second);
    muxers_.erase(it);
  }
  removed->Close();
}

common::Result<std::shared_ptr<Muxer>> Server::getOrCreateMuxer(const std::string& path_name,
                                                                const MuxerAuthor* author, bool on_demand) {
  std::unique_lock lock(muxersMutex_);
  if (closed_.load()) return common::Fail(common::ErrTerminated);
  if (auto it = muxers_.find(path_name); it != muxers_.end()) return it->second;
  if (!AlwaysRemux || on_demand) return createMuxerLocked(path_name, author);
  return common::Fail(ErrMuxerWaiting);
}

void Server::createAutomaticMuxerLocked(const defs::Path& path) {
  if (!AlwaysRemux) return;
  const auto conf = path.SafeConf();
  if (conf != nullptr && conf->SourceOnDemand) return;
  const std::string name = path.Name();
  if (muxers_.contains(name)) return;
  createMuxerLocked(name, nullptr);
}

std::shared_ptr<Muxer> Server::createMuxerLocked(const std::string& path_name, const MuxerAuthor* author) {
  auto m = std::make_shared<Muxer>(*this, path_name, author != nullptr,
                                   author != nullptr ? author->RemoteAddr() : std::string(),
                                   author != nullptr ? author->Query() : std::string());
  m->initialize();
  muxers_[path_name] = m;
  return m;
}

void Server::closeMuxer(const std::shared_ptr<Muxer>& m) {
  std::unique_lock lock(muxersMutex_);
  auto it = muxers_.find(m->PathName());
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
  std::stable_sort(muxers.begin(), muxers.end(),
                   [](const auto& a, const auto& b) { return a->created() < b->created(); });
  defs::APIHLSMuxerList list;
  for (const auto& m : muxers) list.Items.push_back(m->apiItem());
  co_return list;
}

}  // namespace velm::servers::hls
