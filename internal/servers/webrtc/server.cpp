/*
 * Runs the WebRTC server's listeners and keeps the register of its sessions. Initialize opens the
 * HTTP server and the optional UDP and TCP muxes and stores them only once all have succeeded. The
 * session list and the map by secret hold the same sessions and are read and changed in closures
 * run by the actor, so they need no lock of their own. Work that waits on a session happens
 * outside the actor, on a shared pointer taken from the register. Close empties the register
 * first, waits for outstanding work, then closes the listeners.
 */
#include "internal/servers/webrtc/server.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "common/actor.hpp"
#include "common/blocking.hpp"
#include "common/clock.hpp"
#include "internal/protocols/webrtc/net.hpp"
#include "internal/protocols/webrtc/peer_connection.hpp"
#include "internal/restrictnetwork/restrictnetwork.hpp"
#include "internal/servers/webrtc/http_server.hpp"
#include "internal/servers/webrtc/ice_servers.hpp"
#include "internal/servers/webrtc/session.hpp"
#include "webrtclib/transport/tcp_mux.hpp"
#include "webrtclib/transport/udp_mux.hpp"

namespace velm::servers::webrtc {

namespace {

// The shared TCP listener keeps a connection's frames unread past what it
// handled, and queues at most 4 MiB for writing.
constexpr size_t tcpMuxWriteBufferSize = 4 << 20;

// The bind address of an ICE socket: "host:port" or ":port". An empty host
// takes IPv4 and IPv6 when the host supports IPv6; "0.0.0.0" takes IPv4
// only (the network narrowed to "udp4" or "tcp4").
common::Result<webrtclib::Address> muxAddress(std::string_view network, const std::string& address,
                                              bool supports_ipv6) {
  // Only the network part is used: its ending in 4 marks an IPv4-only address below, and it
  // appears in the error texts.
  const auto restricted = restrictnetwork::Restrict(network, address);
  auto hp = restrictnetwork::SplitHostPort(address);
  if (!hp) return common::Fail(common::Errorf("listen %s %s: %w", restricted.first, address, hp.error()));
  const auto& [host, port_text] = *hp;
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // Rejects an empty port, trailing characters as in 80x, and numbers such as 70000 that fit an
  // unsigned but not the cast to uint16_t.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return common::Fail(common::Errorf("listen %s %s: invalid port", restricted.first, address));
  }
  const bool ipv4_only = restricted.first.ends_with("4");
  const std::string ip = !host.empty() ? host : (supports_ipv6 && !ipv4_only ? "::" : "0.0.0.0");
  auto a = webrtclib::Address::Parse(ip, static_cast<uint16_t>(port));
  if (!a) return common::Fail(common::Errorf("listen %s %s: invalid IP address", restricted.first, address));
  return *a;
}

}  // namespace

Server::Server() = default;

// Without an actor, Initialize did not complete and Close would return at once; after an explicit
// Close there is nothing left to do.
Server::~Server() {
  if (actor_ && !closed_) Close();
}

void Server::LogText(logger::Level level, std::string_view text) {
  std::string line = "[WebRTC] ";
  line += text;
  Parent->LogText(level, line);
}

common::Status Server::Initialize() {
  auto http = std::make_unique<httpServer>(*this);
  if (auto st = http->initialize(); !st) return st;

  auto net = std::make_unique<protocols::webrtc::Net>();
  net->UDPReadBufferSize = static_cast<int>(UDPReadBufferSize);

  std::unique_ptr<webrtclib::transport::UDPMux> udp_mux;
  if (!LocalUDPAddress.empty()) {
    auto addr = muxAddress("udp", LocalUDPAddress, SupportsIPv6);
    if (!addr) {
      // The HTTP server is already up, so each failure from here on closes it before returning.
      http->close();
      return common::Fail(addr.error());
    }
    auto m = webrtclib::transport::UDPMux::Listen(Runtime->MakeStrand(), *net, *addr);
    if (!m) {
      http->close();
      return common::Fail(m.error());
    }
    udp_mux = std::move(*m);
  }

  std::unique_ptr<webrtclib::transport::TCPMux> tcp_mux;
  if (!LocalTCPAddress.empty()) {
    auto addr = muxAddress("tcp", LocalTCPAddress, SupportsIPv6);
    // A placeholder that lets both failures share one exit. Its empty message is not returned,
    // because the address error takes precedence.
    common::Result<std::unique_ptr<webrtclib::transport::TCPMux>> m = common::Fail("");
    if (addr) {
      webrtclib::transport::TCPMuxConfig c;
      c.WriteBufferSize = tcpMuxWriteBufferSize;
      m = webrtclib::transport::TCPMux::Listen(Runtime->MakeStrand(), *addr, c);
    }
    if (!addr || !m) {
      if (udp_mux) udp_mux->Close();
      http->close();
      return common::Fail(!addr ? addr.error() : m.error());
    }
    tcp_mux = std::move(*m);
  }

  http_ = std::move(http);
  // Moving the pointer keeps the Net object at the address the UDP mux was given.
  net_ = std::move(net);
  udpMux_ = std::move(udp_mux);
  tcpMux_ = std::move(tcp_mux);
  if (tcpMux_) {
    tcpMuxWrapper_ = std::make_unique<protocols::webrtc::TCPMuxWrapper>(
        protocols::webrtc::TCPMuxWrapper{tcpMux_.get(), tcpMux_->LocalAddress().Port});
  }

  std::string line = "started with listeners on " + Address + (Encryption ? " (TCP/HTTPS)" : " (TCP/HTTP)");
  if (udpMux_) line += ", " + LocalUDPAddress + " (UDP/ICE)";
  if (tcpMux_) line += ", " + LocalTCPAddress + " (TCP/ICE)";
  Log(logger::Level::Info, "%s", line);

  // Created last, since Close takes its presence as the sign that http_ is set. Metrics are
  // registered after it because the session queries go through the actor.
  actor_ = std::make_unique<common::Actor>(*Runtime);
  if (Metrics != nullptr) Metrics->SetWebRTCServer(this);
  return common::Ok();
}

std::string Server::HTTPListenAddress() const { return http_ ? http_->listenAddress() : std::string(); }
uint16_t Server::UDPPort() const { return udpMux_ ? udpMux_->LocalAddress().Port : 0; }
uint16_t Server::TCPPort() const { return tcpMux_ ? tcpMux_->LocalAddress().Port : 0; }

void Server::Close() {
  if (closed_ || !actor_) return;
  closed_ = true;
  Log(logger::Level::Info, "closing");
  // Unregistering waits for running metrics requests: not from the pool.
  if (Metrics != nullptr) Metrics->SetWebRTCServer(nullptr);
  auto close_all = [this]() -> common::Task<void> {
    auto cancel = [this] {
      // Set in the same actor step that empties the register: a newSession closure that runs later
      // sees it and fails with ErrTerminated, so no session is added behind the loop.
      closing_ = true;
      for (const auto& s : sessions_) s->Close();
      sessions_.clear();
      sessionsBySecret_.clear();
    };
    (void)co_await actor_->Call(std::move(cancel));
    co_await actor_->AsyncClose();
    co_await wg_.Wait();
  };
  common::RunBlocking(*Runtime, close_all());
  // The listeners go last, so their sockets stay open until the work counted by wg_ has ended.
  http_->close();
  if (udpMux_) udpMux_->Close();
  if (tcpMux_) tcpMux_->Close();
  Log(logger::Level::Debug, "closed");
}

common::Result<std::vector<webrtclib::transport::ICEServer>> Server::generateICEServers(bool clientConfig) const {
  const common::WallClock& clock = WallClock != nullptr ? *WallClock : common::SystemClock();
  return webrtc::generateICEServers(ICEServers, clientConfig, clock.WallNow(), common::RandomBytes);
}

common::Task<common::Result<std::shared_ptr<session>>> Server::newSession(newSessionReq req) {
  auto create = [this, req = std::move(req)]() mutable -> common::Result<std::shared_ptr<session>> {
    if (closing_) return common::Fail(common::ErrTerminated);
    auto s = std::make_shared<session>(*this, std::move(req));
    s->initialize();
    sessions_.push_back(s);
    sessionsBySecret_[s->secret()] = s;
    return s;
  };
  co_return co_await actor_->Call(std::move(create));
}

// Must run inside an actor closure. A session that is already gone is no error, so closeSession
// may follow a kick or a delete. The pointer comparison keeps an entry that belongs to another
// session.
void Server::forgetLocked(const std::shared_ptr<session>& s) {
  std::erase(sessions_, s);
  auto it = sessionsBySecret_.find(s->secret());
  if (it != sessionsBySecret_.end() && it->second == s) sessionsBySecret_.erase(it);
}

// Takes the session out of the register without calling Close on it; a failed actor call is
// ignored.
common::Task<void> Server::closeSession(std::shared_ptr<session> s) {
  auto forget = [this, s = std::move(s)] { forgetLocked(s); };
  (void)co_await actor_->Call(std::move(forget));
}

common::Task<common::Status> Server::deleteSession(common::UUID secret) {
  auto del = [this, secret]() -> common::Status {
    auto it = sessionsBySecret_.find(secret);
    if (it == sessionsBySecret_.end()) return common::Fail(ErrSessionNotFound);
    // Copied out of the map because forgetLocked erases the entry that the iterator points to.
    auto s = it->second;
    forgetLocked(s);
    s->Close();
    return common::Ok();
  };
  co_return co_await actor_->Call(std::move(del));
}

common::Task<common::Result<std::optional<protocols::whip::SDPFragment>>> Server::addSessionCandidates(
    common::UUID secret, protocols::whip::SDPFragment frag) {
  auto find = [this, secret]() -> std::shared_ptr<session> {
    auto it = sessionsBySecret_.find(secret);
    return it == sessionsBySecret_.end() ? nullptr : it->second;
  };
  auto s = co_await actor_->Call(std::move(find));
  // An error here comes from the actor call itself; a null pointer means that no session has the
  // secret.
  if (!s) co_return common::Fail(s.error());
  if (*s == nullptr) co_return common::Fail(ErrSessionNotFound);
  co_return co_await (*s)->addCandidates(std::move(frag));
}

// Scans the list, since the map is keyed by secret and not by id; yields null when none matches.
common::Task<common::Result<std::shared_ptr<session>>> Server::findByID(common::UUID id) {
  auto find = [this, id]() -> std::shared_ptr<session> {
    for (const auto& s : sessions_) {
      if (s->uuid() == id) return s;
    }
    return nullptr;
  };
  co_return co_await actor_->Call(std::move(find));
}

defs::APIResult<defs::APIWebRTCSessionList> Server::APISessionsList() {
  // The items are built outside the actor: a session's counters are asked
  // of its peer connection.
  auto snapshot = [this] { return sessions_; };
  auto all = co_await actor_->Call(std::move(snapshot));
  if (!all) co_return common::Fail(all.error());
  // Oldest first; sessions with equal times keep their list order.
  std::stable_sort(all->begin(), all->end(),
                   [](const auto& a, const auto& b) { return a->created().Time < b->created().Time; });
  defs::APIWebRTCSessionList list;
  // Asked one after another. A session removed meanwhile is still listed, as the snapshot keeps it
  // alive.
  for (const auto& s : *all) list.Items.push_back(co_await s->apiItem());
  co_return list;
}

defs::APIResult<defs::APIWebRTCSession> Server::APISessionsGet(common::UUID id) {
  auto s = co_await findByID(id);
  if (!s) co_return common::Fail(s.error());
  if (*s == nullptr) co_return common::Fail(ErrSessionNotFound);
  co_return co_await (*s)->apiItem();
}

common::Task<common::Status> Server::APISessionsKick(common::UUID id) {
  auto kick = [this, id]() -> common::Status {
    for (const auto& s : sessions_) {
      if (s->uuid() == id) {
        // s refers to an element of the list that forgetLocked erases, so a copy keeps the session
        // for Close. Returning right away also ends the loop over the changed list.
        auto found = s;
        forgetLocked(found);
        found->Close();
        return common::Ok();
      }
    }
    return common::Fail(ErrSessionNotFound);
  };
  co_return co_await actor_->Call(std::move(kick));
}

}  // namespace velm::servers::webrtc
