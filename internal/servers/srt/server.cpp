/*
 * Takes SRT callers from connection request to running connection, and ends them all on close.
 * onConnRequest decides on libsrt's thread and leaves the passphrase it set in decided_ under the
 * socket's id; acceptLoop, on the actor, takes it out and hands it to the new conn. Mutexes guard
 * what these threads share, while conns_ has no lock and is touched only by work run on the actor.
 */
#include "internal/servers/srt/server.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "common/blocking.hpp"
#include "common/clock.hpp"
#include "common/format.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/protocols/srt/srt.hpp"
#include "internal/servers/srt/conn.hpp"
#include "internal/servers/srt/stream_id.hpp"

namespace velm::servers::srt {

namespace psrt = protocols::srt;

namespace {

// Requests whose passphrase was set but that never reached the accept loop
// (libsrt refused them afterwards, or their handshake stalled) are forgotten
// after this long.
constexpr auto decidedLifetime = std::chrono::minutes(1);

}  // namespace

Server::Server() = default;

Server::~Server() {
  if (actor_ && !closed_) Close();
}

void Server::LogText(logger::Level level, std::string_view text) {
  std::string line = "[SRT] ";
  line += text;
  Parent->LogText(level, line);
}

common::Status Server::Initialize() {
  psrt::Config c;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(ReadTimeout);
  c.ConnectionTimeout = ms;
  c.PeerIdleTimeout = ms;
  const int64_t payload = psrt::MPEGTSPayloadSize(UDPMaxPayloadSize);
  // A negative size would wrap to a huge value in the unsigned field, so it becomes 0.
  c.PayloadSize = payload > 0 ? static_cast<uint32_t>(payload) : 0;
  c.FC = 131072;

  {
    // The snapshot must be in place before Listen, since the callback may run as soon as the port
    // is open. A null PathConfs becomes an empty map because onConnRequest dereferences confs_
    // unchecked.
    std::lock_guard lock(confs_mutex_);
    confs_ = PathConfs != nullptr ? PathConfs : std::make_shared<const conf::PathMap>();
  }
  auto l = psrt::Listener::Listen(
      Address, c, [this](psrt::ConnRequest& req) { return onConnRequest(req); },
      static_cast<int>(UDPReadBufferSize));
  if (!l) return common::Fail(l.error());
  listener_ = std::move(*l);
  actor_ = std::make_unique<common::Actor>(*Runtime);

  Log(logger::Level::Info, "started with listener on %s (UDP/SRT)", Address);
  actor_->Spawn([this]() -> common::Task<void> { co_await acceptLoop(); });
  if (Metrics != nullptr) Metrics->SetSRTServer(this);
  return common::Ok();
}

int Server::Port() const { return listener_ ? listener_->LocalAddr().Port : 0; }

void Server::ReloadPathConfs(std::shared_ptr<const conf::PathMap> confs) {
  std::lock_guard lock(confs_mutex_);
  confs_ = std::move(confs);
}

int Server::onConnRequest(psrt::ConnRequest& req) {
  if (closing_.load(std::memory_order_acquire)) return psrt::RejectReasonClose;

  streamID id;
  if (auto st = id.unmarshal(req.StreamID()); !st) {
    // Logged as the connection's end would be; the raw stream id never
    // carries its password to the log.
    Log(logger::Level::Info, "[conn %v] closed: invalid stream ID '%s': %s", req.RemoteAddr().String(),
        redactedStreamID(req.StreamID()), st.error().Message());
    return psrt::RejectReasonPeer;
  }

  std::shared_ptr<const conf::PathMap> confs;
  {
    std::lock_guard lock(confs_mutex_);
    // Only the pointer is copied under the lock. A reload during the lookup swaps confs_ without
    // waiting for it, and this copy keeps the old map alive.
    confs = confs_;
  }
  std::string passphrase;
  if (auto found = conf::FindPathConf(*confs, id.path); found) {
    passphrase = id.mode == streamID::Mode::Publish ? found->PathConf->SRTPublishPassphrase
                                                    : found->PathConf->SRTReadPassphrase;
  }
  // A path that is not found is refused by the connection's task, with the
  // path system's own message.
  if (!passphrase.empty()) {
    if (auto st = req.SetPassphrase(passphrase); !st) {
      Log(logger::Level::Info, "[conn %v] closed: %s", req.RemoteAddr().String(), st.error().Message());
      return psrt::RejectReasonPeer;
    }
  }

  const auto now = common::SteadyClock().Now();
  std::lock_guard lock(decided_mutex_);
  // Stale entries are swept by later requests instead of a timer: one 61 seconds old goes, one 59
  // seconds old stays.
  std::erase_if(decided_, [&](const auto& e) { return now - e.second.at > decidedLifetime; });
  // Stored before Accept is returned, so the entry exists when acceptLoop looks for it. Assignment
  // replaces a leftover entry if a socket id is used again.
  decided_[req.ID()] = Decided{std::move(passphrase), now};
  return psrt::Accept;
}

std::string Server::takeAcceptedPassphrase(int socket) {
  std::lock_guard lock(decided_mutex_);
  auto it = decided_.find(socket);
  if (it == decided_.end()) return {};
  std::string p = std::move(it->second.passphrase);
  decided_.erase(it);
  return p;
}

common::Task<void> Server::acceptLoop() {
  while (true) {
    auto accepted = co_await listener_->AsyncAccept();
    if (!accepted) {
      if (accepted.error().Is(psrt::ErrClosed) || closing_.load(std::memory_order_acquire)) co_return;
      // One failed accept (a handshake that broke, resources short for a
      // moment) must not end the server for everybody else.
      Log(logger::Level::Error, "%s", accepted.error().Message());
      common::Timer pause(co_await boost::asio::this_coro::executor);
      // A failure that persists is thus retried and logged about ten times a second at most,
      // instead of spinning.
      pause.Reset(std::chrono::milliseconds(100));
      co_await pause.Wait();
      continue;
    }
    std::string passphrase = takeAcceptedPassphrase((*accepted)->ID());
    // There must be no co_await between this check and the push_back below. As both run on the
    // actor, a connection that passes the check is listed before close_all runs and is closed by
    // it.
    if (closing_.load(std::memory_order_acquire)) {
      (*accepted)->Close();
      continue;
    }
    auto c = std::make_shared<conn>(*this, std::move(*accepted), std::move(passphrase));
    conns_.push_back(c);
    c->initialize();
  }
}

common::Task<void> Server::closeConn(std::shared_ptr<conn> c) {
  // The lambda owns the connection until the erase is done. After a kick or close_all the entry is
  // already gone, and the erase does nothing.
  auto forget = [this, c = std::move(c)] { std::erase(conns_, c); };
  (void)co_await actor_->Call(std::move(forget));
}

defs::APIResult<defs::APISRTConnList> Server::APIConnsList() {
  auto list = [this]() -> common::Result<defs::APISRTConnList> {
    std::vector<std::shared_ptr<conn>> sorted = conns_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a->Created().Time < b->Created().Time; });
    defs::APISRTConnList list;
    for (const auto& c : sorted) list.Items.push_back(c->apiItem());
    return list;
  };
  co_return co_await actor_->Call(std::move(list));
}

defs::APIResult<defs::APISRTConn> Server::APIConnsGet(common::UUID id) {
  auto get = [this, id]() -> common::Result<defs::APISRTConn> {
    for (const auto& c : conns_) {
      if (c->ID() == id) return c->apiItem();
    }
    return common::Fail(ErrConnNotFound);
  };
  co_return co_await actor_->Call(std::move(get));
}

common::Task<common::Status> Server::APIConnsKick(common::UUID id) {
  auto kick = [this, id]() -> common::Status {
    for (auto it = conns_.begin(); it != conns_.end(); ++it) {
      if ((*it)->ID() == id) {
        // This copy keeps the connection alive once its list entry is erased. With the entry gone,
        // a second kick of the same id gets ErrConnNotFound.
        auto c = *it;
        conns_.erase(it);
        c->Close();
        return common::Ok();
      }
    }
    return common::Fail(ErrConnNotFound);
  };
  co_return co_await actor_->Call(std::move(kick));
}

common::Task<void> Server::AsyncClose() {
  if (closed_ || !actor_) co_return;  // closed already, or never started
  closed_ = true;
  Log(logger::Level::Info, "closing");
  if (Metrics != nullptr) Metrics->SetSRTServer(nullptr);
  closing_.store(true, std::memory_order_release);
  // No hook runs after this, and the accept loop's wait ends.
  listener_->Close();
  auto close_all = [this] {
    for (const auto& c : conns_) c->Close();
    conns_.clear();
  };
  (void)co_await actor_->Call(std::move(close_all));
  // Connections may end after this point. Their closeConn then ignores the failed Call, which
  // loses nothing because close_all has emptied the list.
  co_await actor_->AsyncClose();
  // Connection tasks hold a reference to this server, so it must not be destroyed before they have
  // finished.
  co_await wg_.Wait();
  Log(logger::Level::Debug, "closed");
}

void Server::Close() {
  // Unregistering waits for running metrics requests: not from the pool.
  if (Metrics != nullptr && !closed_ && actor_) Metrics->SetSRTServer(nullptr);
  common::RunBlocking(*Runtime, AsyncClose());
}

}  // namespace velm::servers::srt
