// An ICE agent at work: the engine (ice/agent.hpp) with its sockets, its
// connections and its timer, on its owner's strand.
//
// Candidates:
// - UDP host candidates: a client's agent gathers them on sockets of its
//   own, one per local address, on ephemeral ports; a server's agent shares
//   the server's UDP socket (`UDPMux`) with every other session, and its
//   candidates are the machine's addresses with the shared port.
// - TCP host candidates (RFC 6544): passive ones on the server's shared TCP
//   listener (`TCPMux`); active ones (port 9), which dial the peer's passive
//   candidates when a check goes there.
// - server-reflexive candidates from the "stun:" servers, and relayed
//   candidates from allocations on the "turn:" and "turns:" servers (over
//   UDP, TCP or TLS). With the transport policy Relay only relayed
//   candidates are gathered. Gathering ends when every server answered or
//   failed, or at STUNGatherTimeout; an allocation not made by then is given
//   up.
//
// The owner (a peer connection) passes on what signalling brings, and gets
// the local candidates, the states and the application data (DTLS, SRTP)
// through callbacks on its strand:
//
//   transport::AgentDriver::Settings s;
//   s.Role = ice::Role::Controlled;
//   s.Net = &net;
//   s.Mux = mux;                       // or nothing: sockets of its own
//   s.Servers = {{{"turn:203.0.113.5"}, user, credential}};
//   transport::AgentDriver ice(strand, s);
//   ice.OnLocalCandidate = [&](const ice::Candidate& c) { Trickle(c); };
//   ice.OnStateChange = [&](ice::ConnectionState st) { ... };
//   ice.OnData = [&](common::ByteView d) { dtls.Feed(d); };
//   ... on the strand:
//   if (auto st = ice.Start(); !st) ...
//   ice.SetRemoteCredentials(offer_creds);
//   ice.AddRemoteCandidate(c);
//   ... any thread:
//   ice.Send(packets);                 // over the selected pair
//   ice.Close();                       // off the pool; AsyncClose in a task
//
// Every member except Send and Close runs on the strand, and every callback
// is called there; a callback may call the driver again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/actor.hpp"
#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/deadline_task.hpp"
#include "common/error.hpp"
#include "webrtclib/ice/agent.hpp"
#include "webrtclib/ice/framing.hpp"
#include "webrtclib/transport/ice_server.hpp"
#include "webrtclib/transport/net.hpp"
#include "webrtclib/transport/tcp_mux.hpp"
#include "webrtclib/transport/udp_mux.hpp"
#include "webrtclib/turn/client.hpp"
#include "webrtclib/turn/url.hpp"

namespace boost::asio::ssl {
class context;
}

namespace webrtclib::transport {

class StreamConn;

// RTCIceTransportPolicy.
enum class TransportPolicy : uint8_t { All, Relay };

class AgentDriver {
 public:
  struct Settings {
    ice::Role Role = ice::Role::Controlled;
    // Opens the sockets and lists the addresses; must outlive the driver.
    transport::Net* Net = nullptr;
    // The server's shared UDP socket; nothing: sockets of the agent's own.
    UDPMux* Mux = nullptr;
    // The server's shared TCP listener: passive TCP candidates on it.
    TCPMux* TCP = nullptr;
    // Active TCP candidates, which dial the peer's passive ones; a server
    // dials nobody.
    std::optional<bool> TCPActive;  // nothing: when there is no shared UDP socket
    // UDP host candidates on sockets of the agent's own when there is no
    // shared UDP socket; false: no UDP at all then (only TCP reaches the
    // peer; STUN and TURN servers need UDP, so their users keep it).
    bool UDP = true;
    // Host candidates on IPv6 addresses too.
    bool IPv6 = false;
    // Host addresses; empty: those of the interfaces (HostAddresses).
    std::vector<Address> HostAddresses;
    std::vector<ICEServer> Servers;
    TransportPolicy Policy = TransportPolicy::All;
    // How long gathering waits for the STUN and TURN servers; 0 means 5 s.
    std::chrono::nanoseconds STUNGatherTimeout{0};
    // The roots that "turns:" servers' certificates must chain to; empty:
    // the system's.
    std::string TLSCAFile;
    common::Clock* Clock = &common::SteadyClock();
    // Timing, caps and credentials of the engine; its role is Role.
    ice::Config Agent;
  };

  // Strand callbacks.
  std::function<void(const ice::Candidate&)> OnLocalCandidate;
  std::function<void()> OnGatheringComplete;
  std::function<void(ice::ConnectionState)> OnStateChange;
  std::function<void(const ice::event::SelectedPair&)> OnSelectedPair;
  // A datagram of the peer that is not STUN (DTLS, SRTP, SRTCP); the view
  // lasts for the call.
  std::function<void(common::ByteView)> OnData;
  // A STUN or TURN server that could not be used: its URL and why.
  std::function<void(const std::string&, const common::Error&)> OnServerError;

  AgentDriver(common::Strand strand, Settings settings);
  ~AgentDriver();
  AgentDriver(const AgentDriver&) = delete;
  AgentDriver& operator=(const AgentDriver&) = delete;

  // Gathers the host candidates at once (each reported through
  // OnLocalCandidate) and the servers' candidates as they come, then
  // OnGatheringComplete; starts the timer. Fails with the error of a server
  // URL, of the interface list or of the sockets (no host socket could be
  // opened); nothing stays open then. Once.
  [[nodiscard]] common::Status Start();

  [[nodiscard]] const ice::Credentials& LocalCredentials() const;
  [[nodiscard]] common::Status SetRemoteCredentials(const ice::Credentials& remote);
  [[nodiscard]] common::Status AddRemoteCandidate(const ice::Candidate& c);
  void EndOfRemoteCandidates();
  // New local credentials (LocalCredentials) and a new round of checks once
  // the peer's new credentials come; the local candidates are reported
  // again.
  void Restart();
  [[nodiscard]] ice::ConnectionState State() const;
  [[nodiscard]] std::optional<ice::event::SelectedPair> SelectedPair() const;
  [[nodiscard]] ice::Stats AgentStats() const;
  // The relayed addresses allocated so far, and their clients' counters.
  [[nodiscard]] std::vector<std::pair<Address, turn::Stats>> Relays() const;

  // Sends datagrams over the selected pair, from any thread: at once over
  // UDP, through the owner's strand over TCP and relays; false (nothing
  // sent) while no pair is selected or after Close. Datagrams that do not
  // fit the socket's buffer or the connection's queue now are dropped, as a
  // full link drops them.
  bool Send(std::span<const common::ByteView> datagrams);

  // Ends the agent: allocations are given up, the timer and the reading
  // stop, sockets and connections close, the shared listeners forget it; no
  // callback runs after it returns. Blocking form for threads outside the
  // runtime's pool; tasks use AsyncClose. Idempotent.
  void Close();
  common::Task<void> AsyncClose();

  // The most TCP connections an agent keeps (accepted and dialled).
  static constexpr size_t MaxTCPConnections = 16;
  // Datagrams waiting for a connection being dialled.
  static constexpr size_t MaxDialQueue = 16;

 private:
  struct OwnSocket;
  struct Allocation;
  struct TCPLink;
  enum class SlotKind : uint8_t { OwnUDP, Mux, TCPPassive, TCPActive, Relay };
  // What a socket number of the engine stands for.
  struct Slot {
    SlotKind Kind = SlotKind::OwnUDP;
    Address Base;                 // the candidate's address (TCP active: port 9)
    OwnSocket* UDP = nullptr;     // OwnUDP
    Allocation* Relay = nullptr;  // Relay
  };
  // How Send reaches the peer, under send_mutex_.
  struct SendPath {
    ice::Route Route;
    SlotKind Kind = SlotKind::OwnUDP;
    velm::platform::UDPSocket UDP;  // OwnUDP
  };

  common::Status GatherHosts(const std::vector<Address>& hosts);
  ice::SocketID AddSlot(Slot s);
  common::Task<void> GatherServers(std::vector<std::pair<turn::ServerURL, const ICEServer*>> servers);
  common::Task<void> Allocate(Allocation& a, turn::ServerURL url, ICEServer creds);
  void AllocationSettled(Allocation& a);
  void MaybeEndGathering();
  common::Task<void> UDPReadLoop(OwnSocket& s, std::function<void(const velm::platform::ReceiveSlot&)> on);
  void DrainInbox();
  void OnDatagram(ice::SocketID socket, const Address& to, const Address& from, common::ByteView data);
  void OnHandover(std::shared_ptr<TCPHandover> h);
  void StartLink(ice::SocketID slot, const Address& remote, std::shared_ptr<StreamConn> conn,
                 common::ByteView buffered);
  void SendOverTCP(ice::SocketID slot, const Address& to, common::ByteView data);
  // After calls into the engines: sends, events, and the timer when a
  // deadline may have moved.
  void Flush();
  void PumpAllocation(Allocation& a);
  void SendTransmit(const ice::Transmit& t);
  void SendOnStrand(const ice::Route& route, common::ByteView data);
  void Dispatch(ice::Event& e);
  void SetRoute(const std::optional<ice::Route>& route);
  // Registers new local credentials with the shared listeners.
  void SyncCredentials();
  std::optional<common::SteadyTime> NextDeadline() const;
  void OnTimer(common::SteadyTime now);
  void CloseOnStrand();
  void ReleaseSockets();

  common::Strand strand_;
  Settings settings_;
  common::Actor actor_;
  common::DeadlineTask timer_;
  std::unique_ptr<ice::Agent> agent_;
  bool started_ = false;
  bool released_ = false;
  // Strand only.
  bool closed_ = false;
  bool dirty_ = false;
  bool flushing_ = false;
  // False once closed: work posted by the shared listeners then does nothing.
  std::shared_ptr<bool> alive_;

  std::vector<Slot> slots_;
  std::shared_ptr<Endpoint> endpoint_;           // the shared UDP socket
  std::shared_ptr<TCPEndpoint> tcp_endpoint_;    // the shared TCP listener
  std::vector<std::string> ufrags_;              // registered with them, newest last
  std::vector<std::unique_ptr<OwnSocket>> own_;  // host sockets and UDP relays' sockets
  std::vector<std::unique_ptr<Allocation>> allocations_;
  std::map<std::pair<ice::SocketID, Address>, std::unique_ptr<TCPLink>> links_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  // Gathering of the servers' candidates.
  bool servers_resolved_ = false;
  bool gathering_ended_ = false;
  common::SteadyTime gather_deadline_{};

  mutable std::mutex send_mutex_;
  std::optional<SendPath> path_;
  bool send_closed_ = false;
};

}  // namespace webrtclib::transport
