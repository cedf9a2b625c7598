/*
 * Drives an ICE agent with real sockets: it gathers host, server-reflexive and relay candidates,
 * feeds received packets to the agent and carries the agent's output to the network. Each way in
 * or out is a slot, and its index is the socket id the agent knows it by. Input reaches the agent
 * through OnDatagram; Flush then drains the agent's transmits and events and sets the timer again.
 * This state belongs to one strand, except the send path, which a mutex guards so that Send can be
 * called off the strand. Start comes first, and Close or AsyncClose last.
 */
#include "webrtclib/transport/agent_driver.hpp"

#include <boost/asio/defer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>

#include <array>
#include <cstring>

#include "common/format.hpp"
#include "webrtclib/transport/asio_address.hpp"
#include "webrtclib/transport/stream_conn.hpp"

namespace webrtclib::transport {

namespace asio = common::asio;

namespace {

// A STUN Binding request (RFC 8489 section 5): a check or a query whose
// answer must find its way back through the shared socket.
bool IsBindingRequest(const common::Bytes& b) { return b.size() >= 20 && b[0] == 0x00 && b[1] == 0x01; }

// The port of active TCP candidates (RFC 6544 section 4.5).
constexpr uint16_t kDiscardPort = 9;

}  // namespace

// Pairs a platform socket with an asio descriptor over the same file descriptor. The descriptor
// serves to wait for readability; reads and writes go through the platform socket. Because both
// hold the same FD, ReleaseSockets must detach the descriptor before it closes the socket.
struct AgentDriver::OwnSocket {
  OwnSocket(const common::Strand& strand, velm::platform::UDPSocket s) : socket(s), descriptor(strand, s.FD) {}
  velm::platform::UDPSocket socket;
  asio::posix::stream_descriptor descriptor;
};

// A TURN allocation: its client engine and its way to the server.
struct AgentDriver::Allocation {
  // Allocate sets either udp or stream before it creates client, so a null client means the server
  // cannot be spoken to yet. The object lives behind a unique_ptr because coroutines and slots
  // keep raw pointers to it while allocations_ grows.
  std::string url;
  Address server;
  std::unique_ptr<turn::Client> client;
  ice::SocketID slot = 0;
  // Not owned: it points into own_, whose entries stay alive until ReleaseSockets.
  OwnSocket* udp = nullptr;            // over UDP
  std::shared_ptr<StreamConn> stream;  // over TCP or TLS
  turn::StreamFramer framer;
  bool settled = false;  // allocated or failed: counts for gathering
  bool relayed = false;  // its candidate was added
};

// A TCP connection of ICE (accepted through the shared listener, or dialled).
struct AgentDriver::TCPLink {
  // Null is the sign SendOverTCP uses to queue frames instead of writing them; StartLink sets it
  // and then empties the queue.
  std::shared_ptr<StreamConn> conn;  // nothing while dialling
  ice::Framer framer;
  std::vector<common::Bytes> waiting;  // while dialling
};

// alive_ is a flag shared with the handlers given to the muxes and posted by Send. They hold their
// own copy and test it before touching this, so a handler that runs late does nothing once
// CloseOnStrand has cleared it.
AgentDriver::AgentDriver(common::Strand strand, Settings settings)
    : strand_(strand),
      settings_(std::move(settings)),
      actor_(strand),
      timer_(strand, *settings_.Clock),
      alive_(std::make_shared<bool>(true)) {}

// started_ is set once the host sockets are open. After a failed Start there is nothing for Close
// to stop, and after AsyncClose released_ turns this call into a no-op.
AgentDriver::~AgentDriver() {
  if (started_) Close();
}

// The returned id is the index in slots_, and links, routes and the agent go on using it. Slots
// may therefore be appended but never removed or reordered.
ice::SocketID AgentDriver::AddSlot(Slot s) {
  slots_.push_back(s);
  return static_cast<ice::SocketID>(slots_.size() - 1);
}

// --- start and gathering ---------------------------------------------------------------

common::Status AgentDriver::Start() {
  // The servers first: a URL that does not read fails the agent before
  // anything opens.
  std::vector<std::pair<turn::ServerURL, const ICEServer*>> servers;
  // The pairs keep pointers into settings_.Servers, so that list must not change while
  // GatherServers runs.
  for (const auto& s : settings_.Servers) {
    for (const auto& u : s.URLs) {
      auto url = turn::ParseServerURL(u);
      if (!url) return common::Fail(url.error());
      servers.emplace_back(*url, &s);
    }
  }
  // The role in the settings replaces the one in the agent's config, while the gather timeout does
  // so only when it is positive. The resulting timeout also sets gather_deadline_, so TURN
  // allocations get the same time as STUN queries.
  ice::Config config = settings_.Agent;
  config.InitialRole = settings_.Role;
  if (settings_.STUNGatherTimeout.count() > 0) config.STUNGatherTimeout = settings_.STUNGatherTimeout;
  agent_ = std::make_unique<ice::Agent>(config, settings_.Clock->Now());
  gather_deadline_ = settings_.Clock->Now() + config.STUNGatherTimeout;
  std::vector<Address> hosts = settings_.HostAddresses;
  if (hosts.empty()) {
    auto listed = HostAddresses(*settings_.Net, settings_.IPv6);
    if (!listed) return common::Fail(listed.error());
    hosts = std::move(*listed);
  }
  // Undo what GatherHosts opened before it failed. started_ is still false here, so a later Close
  // would return early and release nothing.
  if (auto st = GatherHosts(hosts); !st) {
    ReleaseSockets();
    if (endpoint_) endpoint_->Detach();
    if (tcp_endpoint_) tcp_endpoint_->Detach();
    return st;
  }
  started_ = true;
  timer_.Start([this] { return NextDeadline(); }, [this](common::SteadyTime now) { OnTimer(now); });
  // own_ holds just the host sockets at this point; the sockets for TURN are added later by
  // Allocate, which runs its own read loop for them. The slot is looked up by pointer, so it does
  // not depend on own_ and slots_ having the same order.
  for (auto& s : own_) {
    OwnSocket* raw = s.get();
    const auto slot = static_cast<ice::SocketID>(
        std::find_if(slots_.begin(), slots_.end(), [raw](const Slot& x) { return x.UDP == raw; }) - slots_.begin());
    actor_.Spawn([this, raw, slot]() -> common::Task<> {
      auto on = [this, slot](const velm::platform::ReceiveSlot& r) {
        OnDatagram(slot, FromPlatform(r.To), FromPlatform(r.From), r.Buffer.first(r.Size));
      };
      co_await UDPReadLoop(*raw, std::move(on));
    });
  }
  // With no servers there are no allocations to wait for, so gathering ends at once. Otherwise
  // servers_resolved_ stays false until GatherServers is through its list or the deadline passes.
  if (servers.empty()) {
    servers_resolved_ = true;
    MaybeEndGathering();
  } else {
    actor_.Spawn([this, servers = std::move(servers)]() mutable -> common::Task<> {
      co_await GatherServers(std::move(servers));
    });
  }
  // Delivers the events that gathering has produced so far, so the owner's callbacks can run
  // before Start returns and must be set before it is called.
  Flush();
  return common::Ok();
}

// Opens or attaches the local sockets and offers their addresses to the agent. Under the relay
// policy the slots are still made, but no host candidate is added.
common::Status AgentDriver::GatherHosts(const std::vector<Address>& hosts) {
  const bool relay_only = settings_.Policy == TransportPolicy::Relay;
  const auto now = settings_.Clock->Now();
  auto add = [&](ice::Candidate c, ice::SocketID slot) {
    if (!relay_only) agent_->AddLocalCandidate({c, slot, slots_[slot].Base}, now);
  };
  // The mux comes before the other kinds because DrainInbox hands its packets to the agent under
  // slot 0. Adding any slot ahead of this branch would assign them to the wrong socket.
  if (settings_.Mux != nullptr) {
    UDPMux& mux = *settings_.Mux;
    endpoint_ = mux.Attach(agent_->LocalCredentials(), [alive = alive_, this, strand = strand_] {
      // On the mux's strand: one drain per wake, on the agent's strand, next
      // on this thread.
      asio::defer(strand, [alive, this] {
        if (*alive) DrainInbox();
      });
    });
    const Address bound = mux.LocalAddress();
    std::vector<Address> addresses;
    if (bound.IsUnspecified()) {
      for (auto a : hosts) {
        if (bound.IsV4() && !a.IsV4()) continue;  // an IPv4 socket reaches IPv4 peers only
        a.Port = bound.Port;
        addresses.push_back(a);
      }
    } else {
      addresses.push_back(bound);
    }
    // Slot 0 is the shared socket, whatever the local address.
    const auto slot = AddSlot({SlotKind::Mux, addresses.empty() ? bound : addresses.front(), nullptr, nullptr});
    for (const auto& a : addresses) {
      ice::Candidate c;
      c.Addr = a;
      // The candidates share one slot, so the base is given per address here; the add helper would
      // take the slot's base, which is just the first address.
      if (!relay_only) agent_->AddLocalCandidate({c, slot, a}, now);
    }
  } else if (settings_.UDP) {
    std::optional<common::Error> last;
    for (const auto& ip : hosts) {
      Address a = ip;
      // Port 0 lets the system choose; the candidate below is built from the address the socket
      // reports after binding.
      a.Port = 0;
      auto s = settings_.Net->ListenUDP(a);
      if (!s) {
        last = s.error();  // an address that takes no socket (one being removed, say) is skipped
        continue;
      }
      own_.push_back(std::make_unique<OwnSocket>(strand_, *s));
      const auto slot = AddSlot({SlotKind::OwnUDP, FromPlatform(s->Local), own_.back().get(), nullptr});
      ice::Candidate c;
      c.Addr = FromPlatform(s->Local);
      add(c, slot);
    }
    // One working socket is enough. Start fails here only if none opened and at least one address
    // gave an error, and not under the relay policy, which needs no host candidates.
    if (own_.empty() && last && !relay_only) return common::Fail(*last);
  }
  if (settings_.TCP != nullptr) {
    TCPMux& tcp = *settings_.TCP;
    tcp_endpoint_ = tcp.Attach(agent_->LocalCredentials(), [alive = alive_, this, strand = strand_](TCPHandover h) {
      auto handover = std::make_shared<TCPHandover>(std::move(h));
      asio::post(strand, [alive, this, handover] {
        if (*alive) OnHandover(handover);
      });
    });
    const Address bound = tcp.LocalAddress();
    std::vector<Address> addresses;
    if (bound.IsUnspecified()) {
      for (auto a : hosts) {
        if (bound.IsV4() && !a.IsV4()) continue;
        a.Port = bound.Port;
        addresses.push_back(a);
      }
    } else {
      addresses.push_back(bound);
    }
    for (const auto& a : addresses) {
      // One slot per address, unlike the UDP mux, so that OnHandover can find the slot whose
      // address the peer connected to.
      const auto slot = AddSlot({SlotKind::TCPPassive, a, nullptr, nullptr});
      ice::Candidate c;
      c.Addr = a;
      c.Transport = Transport::TCP;
      c.TCP = ice::TCPType::Passive;
      add(c, slot);
    }
  }
  // When the owner has not chosen, active candidates are offered only if there is no UDP mux.
  if (settings_.TCPActive.value_or(settings_.Mux == nullptr)) {
    for (auto a : hosts) {
      // An active candidate does not listen, so the advertised port is a placeholder. SendOverTCP
      // replaces it with 0 before it binds.
      a.Port = kDiscardPort;
      const auto slot = AddSlot({SlotKind::TCPActive, a, nullptr, nullptr});
      ice::Candidate c;
      c.Addr = a;
      c.Transport = Transport::TCP;
      c.TCP = ice::TCPType::Active;
      add(c, slot);
    }
  }
  SyncCredentials();
  return common::Ok();
}

// Works through the servers one by one: a STUN server becomes queries from the agent's sockets, a
// TURN server an allocation with a coroutine of its own. The driver can close or the deadline pass
// during a name lookup, so both flags are read again after it.
common::Task<void> AgentDriver::GatherServers(std::vector<std::pair<turn::ServerURL, const ICEServer*>> servers) {
  asio::ip::udp::resolver resolver(strand_);
  for (auto& entry : servers) {
    const turn::ServerURL& url = entry.first;
    const ICEServer* creds = entry.second;
    if (closed_) co_return;
    if (gathering_ended_) break;                      // the gathering time is over
    if (url.Scheme == turn::Scheme::STUNS) continue;  // STUN over TLS has nothing to tell a UDP socket
    if (!url.IsTURN() && settings_.Policy == TransportPolicy::Relay) continue;
    // A host that is already an address skips the resolver; a name leaves this empty and is looked
    // up below.
    std::optional<Address> server = Address::Parse(url.Host, url.Port);
    if (!server) {
      boost::system::error_code ec;
      auto results = co_await resolver.async_resolve(url.Host, std::to_string(url.Port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (closed_) co_return;
      if (gathering_ended_) break;
      for (const auto& r : results) {
        const auto e = r.endpoint();
        server = e.address().is_v4() ? Address::FromBytes(e.address().to_v4().to_bytes(), e.port())
                                     : Address::FromBytes(e.address().to_v6().to_bytes(), e.port());
        if (server && (server->IsV4() || settings_.IPv6)) break;
        server.reset();
      }
      if (!server) {
        if (OnServerError) {
          OnServerError(url.String(), common::Error(common::Errorf("cannot resolve %s: %s", url.Host,
                                                                   ec ? ec.message() : "no address")));
        }
        continue;
      }
    }
    if (!url.IsTURN()) {
      // Every UDP socket of the agent asks the server where it is.
      for (ice::SocketID i = 0; i < slots_.size(); ++i) {
        const Slot& s = slots_[i];
        // Base and server must be of the same address family, since an IPv4 socket cannot reach an
        // IPv6 server.
        if ((s.Kind == SlotKind::OwnUDP || s.Kind == SlotKind::Mux) && s.Base.IsV4() == server->IsV4()) {
          agent_->AddServerReflexiveQuery(i, s.Base, *server, settings_.Clock->Now());
        }
      }
      Flush();
      continue;
    }
    // Known at once, so that gathering waits for it.
    allocations_.push_back(std::make_unique<Allocation>());
    Allocation* a = allocations_.back().get();
    a->url = url.String();
    a->server = *server;
    // The URL and credentials are copied into the coroutine, because it can outlive this loop and
    // the entries it walks. The allocation pointer stays valid while allocations_ grows.
    actor_.Spawn([this, a, url, creds = *creds]() -> common::Task<> { co_await Allocate(*a, url, creds); });
  }
  servers_resolved_ = true;
  MaybeEndGathering();
  Flush();
}

// Opens the way to the server, then creates the TURN client and connects its input and output.
// Failures go to OnServerError and mark the allocation settled, so that one bad server does not
// hold up the end of gathering.
common::Task<void> AgentDriver::Allocate(Allocation& a, turn::ServerURL url, ICEServer creds) {
  const Address server = a.server;
  turn::Config config;
  config.Username = creds.Username;
  config.Password = creds.Credential;
  config.Reliable = url.Transport == Transport::TCP;
  const Address any = *Address::Parse(server.IsV4() ? "0.0.0.0" : "::", 0);
  if (url.Transport == Transport::UDP) {
    auto s = settings_.Net->ListenUDP(any);
    if (!s) {
      if (a.settled) co_return;  // given up meanwhile
      a.settled = true;
      if (OnServerError) OnServerError(a.url, s.error());
      MaybeEndGathering();
      Flush();
      co_return;
    }
    own_.push_back(std::make_unique<OwnSocket>(strand_, *s));
    a.udp = own_.back().get();
  } else {
    if (url.IsSecure() && !tls_) {
      auto ctx = StreamConn::ClientTLS(settings_.TLSCAFile);
      if (ctx) tls_ = *ctx;
    }
    auto conn = co_await StreamConn::Dial(strand_, std::nullopt, server, url.IsSecure() ? tls_ : nullptr, url.Host);
    if (closed_ || a.settled) {
      // Closed, or given up when the gathering time ran out.
      if (conn) (*conn)->Close();
      co_return;
    }
    if (!conn || (url.IsSecure() && !tls_)) {
      a.settled = true;
      if (OnServerError) OnServerError(a.url, conn ? common::Error("tls: no context") : conn.error());
      MaybeEndGathering();
      Flush();
      co_return;
    }
    a.stream = *conn;
  }
  // The slot has no address yet; PumpAllocation fills in its base when the server grants the
  // relayed address.
  a.slot = AddSlot({SlotKind::Relay, Address{}, nullptr, &a});
  a.client = std::make_unique<turn::Client>(config, settings_.Clock->Now());
  Allocation* raw = &a;
  if (a.stream) {
    a.stream->Start(
        [this, raw](common::ByteView bytes) {
          // TCP delivers bytes without message borders, so they pass through the framer. Next has
          // three outcomes: an error ends the stream, an empty value means the rest of a message
          // is still to come, and a message goes to the client.
          raw->framer.Append(bytes);
          while (true) {
            auto m = raw->framer.Next();
            if (!m) {
              // The server's stream does not read: the allocation ends.
              raw->stream->Close();
              raw->client->Close(settings_.Clock->Now());
              if (!raw->settled && OnServerError) OnServerError(raw->url, m.error());
              raw->settled = true;
              break;
            }
            if (!*m) break;
            raw->client->HandleMessage(**m, settings_.Clock->Now());
          }
          PumpAllocation(*raw);
          Flush();
        },
        [this, raw](const common::Error& e) {
          if (!raw->settled && OnServerError) OnServerError(raw->url, e);
          raw->client->Close(settings_.Clock->Now());
          raw->settled = true;
          MaybeEndGathering();
          Flush();
        });
  }
  // A new client speaks first: this pump sends its opening request. Without it nothing would go
  // out until the next Flush.
  PumpAllocation(a);
  Flush();
  if (a.udp != nullptr) {
    auto on = [this, raw](const velm::platform::ReceiveSlot& r) {
      if (FromPlatform(r.From) != raw->server) return;  // only the server speaks on this socket
      raw->client->HandleMessage(r.Buffer.first(r.Size), settings_.Clock->Now());
      PumpAllocation(*raw);
    };
    co_await UDPReadLoop(*a.udp, std::move(on));
  }
}

// Moves a TURN client's output: its messages go to the server, its events to the agent. Data from
// a peer enters OnDatagram as if it had arrived at the relayed address, so the agent treats a
// relay like any other socket.
void AgentDriver::PumpAllocation(Allocation& a) {
  if (!a.client) return;
  while (auto t = a.client->PollTransmit()) {
    if (a.udp != nullptr) {
      velm::platform::SendItem item{*t, ToPlatform(a.server), std::nullopt};
      (void)velm::platform::SendMany(a.udp->socket, {&item, 1});
    } else if (a.stream) {
      (void)a.stream->Write(std::move(*t));
    }
    dirty_ = true;
  }
  while (auto e = a.client->PollEvent()) {
    dirty_ = true;
    if (auto* al = std::get_if<turn::event::Allocated>(&*e)) {
      slots_[a.slot].Base = al->Relayed;
      // An allocation that succeeds after gathering has ended is not offered, because the agent
      // has already been told that no more local candidates follow.
      if (!gathering_ended_) {
        ice::Candidate c;
        c.Addr = al->Relayed;
        c.Type = ice::CandidateType::Relay;
        c.Related = al->Mapped;
        agent_->AddLocalCandidate({c, a.slot, al->Relayed}, settings_.Clock->Now());
        a.relayed = true;
      }
      a.settled = true;
      MaybeEndGathering();
    } else if (auto* f = std::get_if<turn::event::Failed>(&*e)) {
      if (OnServerError) OnServerError(a.url, f->Reason);
      a.settled = true;
      MaybeEndGathering();
    } else if (auto* d = std::get_if<turn::event::PeerData>(&*e)) {
      OnDatagram(a.slot, slots_[a.slot].Base, d->Peer, d->Data);
    }
  }
}

// Ends gathering once the server list is done and each allocation has succeeded or failed. It is
// called after each of these steps and acts at most once, so extra calls do no harm.
void AgentDriver::MaybeEndGathering() {
  if (gathering_ended_ || !servers_resolved_) return;
  for (const auto& a : allocations_) {
    if (!a->settled) return;
  }
  gathering_ended_ = true;
  agent_->EndOfLocalCandidates();
  dirty_ = true;
}

// --- reading ------------------------------------------------------------------------------

common::Task<void> AgentDriver::UDPReadLoop(OwnSocket& s, std::function<void(const velm::platform::ReceiveSlot&)> on) {
  // One block serves the whole batch: slot i gets the MaxDatagramSize bytes that start at i *
  // MaxDatagramSize. The buffers are reused by the next receive, so the callback must not keep a
  // view of them.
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
      // Nothing to read, or a receive error, leads back to the wait and does not end the loop.
      if (!n || *n == 0) break;
      for (size_t i = 0; i < *n && !closed_; ++i) {
        // A truncated datagram has lost its tail and would not parse or decrypt, so it is dropped.
        if (!slots[i].Truncated) on(slots[i]);
      }
      // One Flush per batch, not per packet: the answers to the whole batch go out together and
      // the timer is set at most once.
      Flush();
      // A batch that is not full means the socket has been emptied, which saves a receive call
      // that would return nothing.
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

// Application data goes straight to OnData and leaves dirty_ alone, so a steady flow of media does
// not reschedule the timer. Anything else may have changed the agent's deadlines. The caller must
// call Flush afterwards, once for the packets it has.
void AgentDriver::OnDatagram(ice::SocketID socket, const Address& to, const Address& from, common::ByteView data) {
  const auto r = agent_->HandlePacket(socket, to, from, data, settings_.Clock->Now());
  if (r == ice::Received::Data) {
    if (OnData) OnData(data);
  } else {
    dirty_ = true;
  }
}

// --- ICE over TCP ------------------------------------------------------------------------------

void AgentDriver::OnHandover(std::shared_ptr<TCPHandover> h) {
  if (closed_) return;
  ice::SocketID slot = 0;
  bool found = false;
  for (ice::SocketID i = 0; i < slots_.size(); ++i) {
    if (slots_[i].Kind == SlotKind::TCPPassive && (slots_[i].Base.IP == h->Local.IP || !found)) {
      slot = i;
      found = true;
    }
  }
  // Links are keyed by slot and remote address, so a second connection from the same remote to the
  // same slot is refused while the first one is known.
  if (!found || links_.size() >= MaxTCPConnections || links_.contains({slot, h->Remote})) return;  // closed here
  asio::ip::tcp::socket socket(strand_);
  boost::system::error_code ec;
  socket.assign(h->Remote.IsV4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), h->Take(), ec);
  if (ec) return;
  StartLink(slot, h->Remote, std::make_shared<StreamConn>(strand_, std::move(socket)), h->Buffered);
  Flush();
}

void AgentDriver::StartLink(ice::SocketID slot, const Address& remote, std::shared_ptr<StreamConn> conn,
                            common::ByteView buffered) {
  // A dialled link already has its entry, with frames waiting; an accepted one gets its entry
  // here.
  auto& link = links_[{slot, remote}];
  if (!link) link = std::make_unique<TCPLink>();
  link->conn = std::move(conn);
  if (settings_.TCP != nullptr) link->conn->WriteLimit = settings_.TCP->Config().WriteBufferSize;
  const Address local = slots_[slot].Base;
  // The handler captures the key and looks the link up again on each call, because the link can be
  // erased between two reads.
  auto on_bytes = [this, slot, remote, local](common::ByteView bytes) {
    auto it = links_.find({slot, remote});
    if (it == links_.end()) return;
    it->second->framer.Append(bytes);
    // OnDatagram can run the owner's code. closed_ is tested before the iterator is used again,
    // since CloseOnStrand clears links_.
    while (!closed_) {
      auto frame = it->second->framer.Next();
      if (!frame) break;
      OnDatagram(slot, local, remote, *frame);
    }
    Flush();
  };
  link->conn->Start(on_bytes, [this, slot, remote](const common::Error&) {
    // The agent times out the pair; the connection is forgotten.
    links_.erase({slot, remote});
  });
  // Frames queued during the dial go out first and in order, before any that the agent sends
  // later.
  for (auto& w : link->waiting) (void)link->conn->Write(std::move(w));
  link->waiting.clear();
  // Bytes read before the handover take the same path as later ones, so a frame split between the
  // two is joined by the framer.
  if (!buffered.empty()) on_bytes(buffered);
}

// Sends one framed packet over the link to this peer, or dials if there is none. While the dial is
// under way at most MaxDialQueue frames are kept and further ones are dropped, as a lossy network
// would do; ICE repeats its checks.
void AgentDriver::SendOverTCP(ice::SocketID slot, const Address& to, common::ByteView data) {
  auto it = links_.find({slot, to});
  if (it != links_.end()) {
    if (it->second->conn) {
      (void)it->second->conn->Write(ice::Frame(data));
    } else if (it->second->waiting.size() < MaxDialQueue) {
      it->second->waiting.push_back(ice::Frame(data));
    }
    return;
  }
  // Only active candidates dial; a passive one waits for the peer.
  if (slots_[slot].Kind != SlotKind::TCPActive || links_.size() >= MaxTCPConnections) return;
  // The entry is made before the dial begins, so that more packets to the same peer join its queue
  // instead of dialling again, and so that it counts towards MaxTCPConnections.
  auto& link = links_[{slot, to}];
  link = std::make_unique<TCPLink>();
  link->waiting.push_back(ice::Frame(data));
  Address from = slots_[slot].Base;
  from.Port = 0;
  actor_.Spawn([this, slot, to, from]() -> common::Task<> {
    auto conn = co_await StreamConn::Dial(strand_, from, to, nullptr, "");
    if (closed_) {
      if (conn) (*conn)->Close();
      co_return;
    }
    if (!conn) {
      // Drops the waiting frames as well. The next packet to this address finds no entry and dials
      // anew.
      links_.erase({slot, to});
      co_return;
    }
    StartLink(slot, to, *conn, {});
    Flush();
  });
}

// --- sending and events -----------------------------------------------------------------------

void AgentDriver::Flush() {
  // Guards against re-entry: a callback may call AddRemoteCandidate or Restart, which flush in
  // turn. That inner call returns here, and because the event being dispatched has set moved, the
  // outer loop goes round again and sends what the callback caused.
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
    for (auto& a : allocations_) PumpAllocation(*a);
    while (auto e = agent_->PollEvent()) {
      moved = true;
      dirty_ = true;
      Dispatch(*e);
      if (closed_) break;
    }
  }
  // Restart gives the agent a new ufrag. It is passed to the muxes here, before Flush returns to
  // the caller.
  SyncCredentials();
  flushing_ = false;
  // The timer is touched only when something that can move a deadline has happened, and not while
  // closed.
  if (dirty_ && !closed_) {
    dirty_ = false;
    timer_.Reschedule();
  }
}

void AgentDriver::SendTransmit(const ice::Transmit& t) {
  if (t.Socket >= slots_.size()) return;
  const Slot& s = slots_[t.Socket];
  switch (s.Kind) {
    case SlotKind::Mux: {
      velm::platform::SendItem item{t.Data, ToPlatform(t.Destination), std::nullopt};
      // A socket bound to a wildcard address could answer from any of the host's addresses. Naming
      // the source makes the packet leave from the address of the pair the agent is checking.
      if (!t.Source.IsUnspecified()) item.From = ToPlatform(t.Source);
      if (IsBindingRequest(t.Data)) {
        stun::TransactionID id;
        // The transaction id follows the type (2 bytes), length (2) and magic cookie (4), so it
        // occupies bytes 8 to 19. IsBindingRequest has made sure of the 20 bytes this reads. The
        // id is registered before the send, so that a quick answer already finds its owner.
        std::memcpy(id.data(), t.Data.data() + 8, id.size());
        endpoint_->ExpectResponse(id);
      }
      endpoint_->Send({&item, 1});
      return;
    }
    case SlotKind::OwnUDP: {
      velm::platform::SendItem item{t.Data, ToPlatform(t.Destination), std::nullopt};
      (void)velm::platform::SendMany(s.UDP->socket, {&item, 1});
      return;
    }
    case SlotKind::TCPPassive:
    case SlotKind::TCPActive: SendOverTCP(t.Socket, t.Destination, t.Data); return;
    case SlotKind::Relay:
      if (s.Relay->client) {
        s.Relay->client->Send(t.Destination, t.Data, settings_.Clock->Now());
        // The client only queues what it is given; pumping it sends the packet now rather than at
        // the next Flush.
        PumpAllocation(*s.Relay);
      }
      return;
  }
}

void AgentDriver::SendOnStrand(const ice::Route& route, common::ByteView data) {
  if (closed_) return;
  SendTransmit(ice::Transmit{route.Socket, route.Source, route.Destination, common::Bytes(data.begin(), data.end())});
}

// The route is updated before the owner is told, so a Send made from inside OnSelectedPair already
// uses the new pair, and one made on failure returns false.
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

// Publishes the path for Send, or removes it. The kind and the socket are copied, so that Send
// never reads slots_, which the strand may be growing at the same time.
void AgentDriver::SetRoute(const std::optional<ice::Route>& route) {
  std::lock_guard lock(send_mutex_);
  if (!route || route->Socket >= slots_.size()) {
    path_.reset();
    return;
  }
  SendPath p;
  p.Route = *route;
  p.Kind = slots_[route->Socket].Kind;
  if (p.Kind == SlotKind::OwnUDP) p.UDP = slots_[route->Socket].UDP->socket;
  path_ = p;
}

// Keeps the muxes' ufrags in step with the agent's, oldest first in ufrags_. The first one is just
// recorded, since Attach was given it. After restarts from A to B to C the list is A, B, C; A is
// then removed, and packets for B and C still arrive.
void AgentDriver::SyncCredentials() {
  if ((!endpoint_ && !tcp_endpoint_) || !agent_) return;
  const auto& creds = agent_->LocalCredentials();
  if (!ufrags_.empty() && ufrags_.back() == creds.Ufrag) return;
  if (!ufrags_.empty()) {
    if (endpoint_) endpoint_->AddCredentials(creds);
    if (tcp_endpoint_) tcp_endpoint_->AddCredentials(creds);
  }
  ufrags_.push_back(creds.Ufrag);
  // The generation before stays reachable while its pair carries data.
  while (ufrags_.size() > 2) {
    if (endpoint_) endpoint_->RemoveCredentials(ufrags_.front());
    if (tcp_endpoint_) tcp_endpoint_->RemoveCredentials(ufrags_.front());
    ufrags_.erase(ufrags_.begin());
  }
}

// --- time ---------------------------------------------------------------------------------------

std::optional<common::SteadyTime> AgentDriver::NextDeadline() const {
  if (closed_) return std::nullopt;
  std::optional<common::SteadyTime> d = agent_->NextDeadline();
  auto consider = [&d](std::optional<common::SteadyTime> t) {
    if (t && (!d || *t < *d)) d = t;
  };
  for (const auto& a : allocations_) {
    if (a->client) consider(a->client->NextDeadline());
  }
  // The gathering deadline counts only while gathering runs; once past, it would otherwise be the
  // earliest deadline for good and make the timer fire without pause.
  if (!gathering_ended_) consider(gather_deadline_);
  return d;
}

void AgentDriver::OnTimer(common::SteadyTime now) {
  if (closed_) return;
  agent_->HandleTimeout(now);
  for (auto& a : allocations_) {
    if (a->client) a->client->HandleTimeout(now);
  }
  if (!gathering_ended_ && now >= gather_deadline_) {
    // The servers that have not answered are given up for this gathering.
    for (auto& a : allocations_) {
      if (a->settled) continue;
      // Set before the client and stream are closed, so that their callbacks do not report the
      // same server a second time. An Allocate still dialling sees it too and closes its new
      // connection.
      a->settled = true;
      if (a->client) a->client->Close(now);
      if (a->stream) a->stream->Close();
      if (OnServerError) OnServerError(a->url, common::Error("no allocation within the gathering time"));
    }
    // Set even if a name lookup is still pending; GatherServers leaves its loop when it finds
    // gathering_ended_ set.
    servers_resolved_ = true;
    MaybeEndGathering();
  }
  dirty_ = true;
  Flush();
}

// --- the owner's calls ------------------------------------------------------------------------------

const ice::Credentials& AgentDriver::LocalCredentials() const { return agent_->LocalCredentials(); }

// Like the other calls of the owner, this uses agent_, which exists only after Start. The Flush
// sends what the new input causes at once instead of at the next timer tick, so callbacks can run
// before the call returns.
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

// Lists only allocations that hold a relayed address; those still pending or failed without one
// are left out.
std::vector<std::pair<Address, turn::Stats>> AgentDriver::Relays() const {
  std::vector<std::pair<Address, turn::Stats>> out;
  for (const auto& a : allocations_) {
    if (a->client && a->client->Relayed()) out.emplace_back(*a->client->Relayed(), a->client->Stats());
  }
  return out;
}

// Holds send_mutex_ throughout, so CloseOnStrand cannot pass the point where it sets send_closed_
// while a send is under way, and the sockets stay open until it is done. False means there is no
// path; true means the datagrams were handed on, not that they arrived.
bool AgentDriver::Send(std::span<const common::ByteView> datagrams) {
  std::lock_guard lock(send_mutex_);
  if (send_closed_ || !path_) return false;
  const auto& p = *path_;
  if (p.Kind != SlotKind::Mux && p.Kind != SlotKind::OwnUDP) {
    // A connection or a relay: their engines live on the strand.
    for (const auto& d : datagrams) {
      // The bytes are copied because the caller's views may be gone when the strand gets to them.
      asio::post(strand_, [alive = alive_, this, route = p.Route, data = common::Bytes(d.begin(), d.end())] {
        if (*alive) SendOnStrand(route, data);
      });
    }
    return true;
  }
  std::array<velm::platform::SendItem, ReceiveBatch> items;
  const auto to = ToPlatform(p.Route.Destination);
  std::optional<velm::platform::UDPAddress> from;
  if (p.Kind == SlotKind::Mux && !p.Route.Source.IsUnspecified()) from = ToPlatform(p.Route.Source);
  for (size_t done = 0; done < datagrams.size();) {
    // Sends in groups that fit the fixed array, without allocating. If ReceiveBatch were 32, 70
    // datagrams would go out as 32, 32 and 6.
    const size_t n = std::min(ReceiveBatch, datagrams.size() - done);
    for (size_t i = 0; i < n; ++i) items[i] = {datagrams[done + i], to, from};
    if (p.Kind == SlotKind::Mux) {
      endpoint_->Send({items.data(), n});
    } else {
      (void)velm::platform::SendSegmented(p.UDP, {items.data(), n});
    }
    done += n;
  }
  return true;
}

// --- closing -------------------------------------------------------------------------------------------

void AgentDriver::CloseOnStrand() {
  if (closed_) return;
  const auto now = settings_.Clock->Now();
  // Allocations are given up while their sockets still work.
  for (auto& a : allocations_) {
    if (a->client) {
      a->client->Close(now);
      PumpAllocation(*a);
    }
  }
  // From here on the loops and coroutines that test closed_ stop, and handlers holding alive_ do
  // nothing. It comes after the pumping above, which can still deliver events.
  closed_ = true;
  *alive_ = false;
  {
    std::lock_guard lock(send_mutex_);
    send_closed_ = true;
    path_.reset();
  }
  if (endpoint_) endpoint_->Detach();
  if (tcp_endpoint_) tcp_endpoint_->Detach();
  // Wakes the read loops with an error so that they finish. The descriptors stay open until
  // ReleaseSockets.
  for (auto& s : own_) s->descriptor.cancel();
  for (auto& a : allocations_) {
    if (a->stream) a->stream->Close();
  }
  for (auto& [key, link] : links_) {
    // A link still dialling has no connection to close; its coroutine sees closed_ when the dial
    // returns and closes the result itself.
    if (link->conn) link->conn->Close();
  }
  links_.clear();
  if (agent_) agent_->Close();
}

// release makes asio let go of the descriptor without closing it, so that CloseSocket closes it
// exactly once. The read loops refer to these objects, so they must have ended, or not have been
// started.
void AgentDriver::ReleaseSockets() {
  for (auto& s : own_) {
    s->descriptor.release();
    velm::platform::CloseSocket(s->socket.FD);
  }
  own_.clear();
}

// The order matters: first the state is shut down on the strand, which stops the loops, then the
// timer and the actor are closed, and only then are the sockets freed that their tasks were using.
void AgentDriver::Close() {
  if (!started_ || released_) return;
  (void)actor_.CallBlocking([this] { CloseOnStrand(); });
  timer_.Close();
  actor_.Close();
  ReleaseSockets();
  released_ = true;
}

// The same steps in the same order as Close, awaited instead of blocking. The destructor
// afterwards finds released_ set and has nothing left to do, so the driver must outlive this
// coroutine.
common::Task<void> AgentDriver::AsyncClose() {
  if (!started_ || released_) co_return;
  (void)co_await actor_.Call([this] { CloseOnStrand(); });
  co_await timer_.AsyncClose();
  co_await actor_.AsyncClose();
  ReleaseSockets();
  released_ = true;
}

}  // namespace webrtclib::transport
