#include "webrtclib/transport/agent_driver.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>

#include <array>
#include <cstring>

namespace webrtclib::transport {

namespace asio = common::asio;

namespace {

// A STUN Binding request (RFC 8489 section 5): a check or a query whose
// answer must find its way back through the shared socket.
bool IsBindingRequest(const common::Bytes& b) { return b.size() >= 20 && b[0] == 0x00 && b[1] == 0x01; }

}  // namespace

struct AgentDriver::OwnSocket {
  OwnSocket(const common::Strand& strand, velm::platform::UDPSocket s) : socket(s), descriptor(strand, s.FD) {}
  velm::platform::UDPSocket socket;
  asio::posix::stream_descriptor descriptor;
};

AgentDriver::AgentDriver(common::Strand strand, Settings settings)
    : strand_(strand),
      settings_(std::move(settings)),
      actor_(strand),
      timer_(strand, *settings_.Clock),
      alive_(std::make_shared<bool>(true)) {}

AgentDriver::~AgentDriver() {
  if (started_) Close();
}

common::Status AgentDriver::Start() {
  ice::Config config = settings_.Agent;
  config.InitialRole = settings_.Role;
  agent_ = std::make_unique<ice::Agent>(config, settings_.Clock->Now());
  std::vector<Address> hosts = settings_.HostAddresses;
  if (hosts.empty()) {
    auto listed = HostAddresses(*settings_.Net, settings_.IPv6);
    if (!listed) return common::Fail(listed.error());
    hosts = std::move(*listed);
  }
  auto gathered = settings_.Mux != nullptr ? GatherOnMux(hosts) : GatherOnOwnSockets(hosts);
  if (!gathered) {
    for (auto& s : sockets_) {
      s->descriptor.release();
      velm::platform::CloseSocket(s->socket.FD);
    }
    sockets_.clear();
    if (endpoint_) endpoint_->Detach();
    return gathered;
  }
  started_ = true;
  agent_->EndOfLocalCandidates();
  timer_.Start(
      [this]() -> std::optional<common::SteadyTime> {
        if (closed_) return std::nullopt;
        return agent_->NextDeadline();
      },
      [this](common::SteadyTime now) {
        if (closed_) return;
        agent_->HandleTimeout(now);
        Flush();
      });
  for (size_t i = 0; i < sockets_.size(); ++i) {
    actor_.Spawn([this, i]() -> common::Task<> { co_await ReadLoop(i); });
  }
  Flush();
  return common::Ok();
}

common::Status AgentDriver::GatherOnMux(const std::vector<Address>& hosts) {
  UDPMux& mux = *settings_.Mux;
  endpoint_ = mux.Attach(agent_->LocalCredentials(), [alive = alive_, this, strand = strand_] {
    // The mux's task: one drain per wake, on the agent's strand.
    asio::post(strand, [alive, this] {
      if (*alive) DrainInbox();
    });
  });
  ufrags_.push_back(agent_->LocalCredentials().Ufrag);
  const Address bound = mux.LocalAddress();
  std::vector<Address> addresses;
  if (bound.IsUnspecified()) {
    for (auto a : hosts) {
      // An IPv4 socket reaches IPv4 peers only.
      if (bound.IsV4() && !a.IsV4()) continue;
      a.Port = bound.Port;
      addresses.push_back(a);
    }
  } else {
    addresses.push_back(bound);
  }
  for (const auto& a : addresses) {
    ice::Candidate c;
    c.Addr = a;
    c.Type = ice::CandidateType::Host;
    agent_->AddLocalCandidate({c, 0, a}, settings_.Clock->Now());
  }
  return common::Ok();
}

common::Status AgentDriver::GatherOnOwnSockets(const std::vector<Address>& hosts) {
  std::optional<common::Error> last;
  for (const auto& ip : hosts) {
    Address a = ip;
    a.Port = 0;
    auto s = settings_.Net->ListenUDP(a);
    if (!s) {
      // An address that takes no socket (one being removed, say) is skipped.
      last = s.error();
      continue;
    }
    sockets_.push_back(std::make_unique<OwnSocket>(strand_, *s));
    ice::Candidate c;
    c.Addr = FromPlatform(s->Local);
    c.Type = ice::CandidateType::Host;
    agent_->AddLocalCandidate({c, static_cast<ice::SocketID>(sockets_.size() - 1), c.Addr}, settings_.Clock->Now());
  }
  if (sockets_.empty() && last) return common::Fail(*last);
  return common::Ok();
}

common::Task<void> AgentDriver::ReadLoop(size_t index) {
  OwnSocket& s = *sockets_[index];
  std::vector<uint8_t> storage(ReceiveBatch * MaxDatagramSize);
  std::array<velm::platform::ReceiveSlot, ReceiveBatch> slots;
  for (size_t i = 0; i < ReceiveBatch; ++i) slots[i].Buffer = {storage.data() + i * MaxDatagramSize, MaxDatagramSize};
  while (!closed_) {
    boost::system::error_code ec;
    co_await s.descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) break;
    while (!closed_) {
      auto n = velm::platform::ReceiveMany(s.socket, slots);
      if (!n || *n == 0) break;
      for (size_t i = 0; i < *n && !closed_; ++i) {
        if (slots[i].Truncated) continue;
        OnDatagram(static_cast<ice::SocketID>(index), FromPlatform(slots[i].To), FromPlatform(slots[i].From),
                   slots[i].Buffer.first(slots[i].Size));
      }
      Flush();
      if (*n < ReceiveBatch) break;
    }
  }
}

void AgentDriver::DrainInbox() {
  if (closed_ || !endpoint_) return;
  endpoint_->Drain([this](const Datagram& d) {
    if (!closed_) OnDatagram(0, d.To, d.From, d.Data);
  });
  Flush();
}

void AgentDriver::OnDatagram(ice::SocketID socket, const Address& to, const Address& from, common::ByteView data) {
  const auto r = agent_->HandlePacket(socket, to, from, data, settings_.Clock->Now());
  if (r == ice::Received::Data) {
    if (OnData) OnData(data);
  } else {
    dirty_ = true;
  }
}

void AgentDriver::Flush() {
  if (flushing_ || closed_) return;
  flushing_ = true;
  bool moved = true;
  while (moved && !closed_) {
    moved = false;
    while (auto t = agent_->PollTransmit()) {
      moved = true;
      dirty_ = true;
      SendTransmit(*t);
    }
    while (auto e = agent_->PollEvent()) {
      moved = true;
      dirty_ = true;
      Dispatch(*e);
      if (closed_) break;
    }
  }
  SyncCredentials();
  flushing_ = false;
  if (dirty_ && !closed_) {
    dirty_ = false;
    timer_.Reschedule();
  }
}

void AgentDriver::SendTransmit(const ice::Transmit& t) {
  velm::platform::SendItem item{t.Data, ToPlatform(t.Destination), std::nullopt};
  if (endpoint_) {
    if (!t.Source.IsUnspecified()) item.From = ToPlatform(t.Source);
    if (IsBindingRequest(t.Data)) {
      stun::TransactionID id;
      std::memcpy(id.data(), t.Data.data() + 8, id.size());
      endpoint_->ExpectResponse(id);
    }
    endpoint_->Send({&item, 1});
    return;
  }
  if (t.Socket < sockets_.size()) (void)velm::platform::SendMany(sockets_[t.Socket]->socket, {&item, 1});
}

void AgentDriver::Dispatch(ice::Event& e) {
  if (auto* c = std::get_if<ice::event::LocalCandidate>(&e)) {
    if (OnLocalCandidate) OnLocalCandidate(c->Cand);
  } else if (std::holds_alternative<ice::event::GatheringComplete>(e)) {
    if (OnGatheringComplete) OnGatheringComplete();
  } else if (auto* s = std::get_if<ice::event::StateChange>(&e)) {
    if (s->State == ice::ConnectionState::Failed || s->State == ice::ConnectionState::Closed) SetRoute(std::nullopt);
    if (OnStateChange) OnStateChange(s->State);
  } else if (auto* p = std::get_if<ice::event::SelectedPair>(&e)) {
    SetRoute(p->Route);
    if (OnSelectedPair) OnSelectedPair(*p);
  }
}

void AgentDriver::SetRoute(const std::optional<ice::Route>& route) {
  std::lock_guard lock(send_mutex_);
  route_ = route;
}

void AgentDriver::SyncCredentials() {
  if (!endpoint_ || !agent_) return;
  const auto& creds = agent_->LocalCredentials();
  if (!ufrags_.empty() && ufrags_.back() == creds.Ufrag) return;
  endpoint_->AddCredentials(creds);
  ufrags_.push_back(creds.Ufrag);
  // The generation before stays reachable while its pair carries data.
  while (ufrags_.size() > 2) {
    endpoint_->RemoveCredentials(ufrags_.front());
    ufrags_.erase(ufrags_.begin());
  }
}

const ice::Credentials& AgentDriver::LocalCredentials() const { return agent_->LocalCredentials(); }

common::Status AgentDriver::SetRemoteCredentials(const ice::Credentials& remote) {
  auto st = agent_->SetRemoteCredentials(remote, settings_.Clock->Now());
  dirty_ = true;
  Flush();
  return st;
}

common::Status AgentDriver::AddRemoteCandidate(const ice::Candidate& c) {
  auto st = agent_->AddRemoteCandidate(c, settings_.Clock->Now());
  dirty_ = true;
  Flush();
  return st;
}

void AgentDriver::EndOfRemoteCandidates() {
  agent_->EndOfRemoteCandidates(settings_.Clock->Now());
  dirty_ = true;
  Flush();
}

void AgentDriver::Restart() {
  agent_->Restart(settings_.Clock->Now());
  dirty_ = true;
  Flush();
}

ice::ConnectionState AgentDriver::State() const { return agent_->State(); }

std::optional<ice::event::SelectedPair> AgentDriver::SelectedPair() const { return agent_->SelectedPair(); }

ice::Stats AgentDriver::AgentStats() const { return agent_->Stats(); }

bool AgentDriver::Send(std::span<const common::ByteView> datagrams) {
  std::lock_guard lock(send_mutex_);
  if (send_closed_ || !route_) return false;
  std::array<velm::platform::SendItem, ReceiveBatch> items;
  const auto to = ToPlatform(route_->Destination);
  std::optional<velm::platform::UDPAddress> from;
  if (endpoint_ && !route_->Source.IsUnspecified()) from = ToPlatform(route_->Source);
  for (size_t done = 0; done < datagrams.size();) {
    const size_t n = std::min(ReceiveBatch, datagrams.size() - done);
    for (size_t i = 0; i < n; ++i) items[i] = {datagrams[done + i], to, from};
    if (endpoint_) {
      endpoint_->Send({items.data(), n});
    } else if (route_->Socket < sockets_.size()) {
      (void)velm::platform::SendMany(sockets_[route_->Socket]->socket, {items.data(), n});
    }
    done += n;
  }
  return true;
}

void AgentDriver::CloseOnStrand() {
  if (closed_) return;
  closed_ = true;
  *alive_ = false;
  {
    std::lock_guard lock(send_mutex_);
    send_closed_ = true;
    route_.reset();
  }
  if (endpoint_) endpoint_->Detach();
  for (auto& s : sockets_) s->descriptor.cancel();
  if (agent_) agent_->Close();
}

void AgentDriver::ReleaseSockets() {
  for (auto& s : sockets_) {
    s->descriptor.release();
    velm::platform::CloseSocket(s->socket.FD);
  }
  sockets_.clear();
}

void AgentDriver::Close() {
  if (!started_ || released_) return;
  (void)actor_.CallBlocking([this] { CloseOnStrand(); });
  timer_.Close();
  actor_.Close();
  ReleaseSockets();
  released_ = true;
}

common::Task<void> AgentDriver::AsyncClose() {
  if (!started_ || released_) co_return;
  (void)co_await actor_.Call([this] { CloseOnStrand(); });
  co_await timer_.AsyncClose();
  co_await actor_.AsyncClose();
  ReleaseSockets();
  released_ = true;
}

}  // namespace webrtclib::transport
