// An ICE agent at work: the engine (ice/agent.hpp) with its sockets and its
// timer, on its owner's strand.
//
// A client's agent gathers host candidates on sockets of its own, one per
// local address, on ephemeral ports; a server's agent shares the server's
// UDP socket (`UDPMux`) with every other session, and its host candidates
// are the machine's addresses with the shared port. The owner (a peer
// connection) passes on what signalling brings, and gets the local
// candidates, the states and the application data (DTLS, SRTP) through
// callbacks on its strand:
//
//   transport::AgentDriver::Settings s;
//   s.Role = ice::Role::Controlled;
//   s.Net = &net;
//   s.Mux = mux;                       // or nothing: sockets of its own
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
// Every member except Send, Stats and Close runs on the strand, and every
// callback is called there; a callback may call the driver again.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/actor.hpp"
#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/deadline_task.hpp"
#include "common/error.hpp"
#include "webrtclib/ice/agent.hpp"
#include "webrtclib/transport/net.hpp"
#include "webrtclib/transport/udp_mux.hpp"

namespace webrtclib::transport {

class AgentDriver {
 public:
  struct Settings {
    ice::Role Role = ice::Role::Controlled;
    // Opens the sockets and lists the addresses; must outlive the driver.
    transport::Net* Net = nullptr;
    // The server's shared socket; nothing: sockets of the agent's own.
    UDPMux* Mux = nullptr;
    // Host candidates on IPv6 addresses too.
    bool IPv6 = false;
    // Host addresses; empty: those of the interfaces (HostAddresses).
    std::vector<Address> HostAddresses;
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

  AgentDriver(common::Strand strand, Settings settings);
  ~AgentDriver();
  AgentDriver(const AgentDriver&) = delete;
  AgentDriver& operator=(const AgentDriver&) = delete;

  // Gathers the host candidates (each reported through OnLocalCandidate,
  // then OnGatheringComplete) and starts the timer. Fails with the error of
  // the interface list or of a socket; nothing stays open then. Once.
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

  // Sends datagrams over the selected pair at once, from any thread; false
  // (nothing sent) while no pair is selected or after Close. Datagrams that
  // do not fit the socket's buffer now are dropped, as a full link drops them.
  bool Send(std::span<const common::ByteView> datagrams);

  // Ends the agent: the timer and the reading stop, the sockets close, the
  // shared socket forgets it; no callback runs after it returns. Blocking
  // form for threads outside the runtime's pool; tasks use AsyncClose.
  // Idempotent.
  void Close();
  common::Task<void> AsyncClose();

 private:
  struct OwnSocket;

  common::Status GatherOnMux(const std::vector<Address>& hosts);
  common::Status GatherOnOwnSockets(const std::vector<Address>& hosts);
  common::Task<void> ReadLoop(size_t index);
  void DrainInbox();
  void OnDatagram(ice::SocketID socket, const Address& to, const Address& from, common::ByteView data);
  // After calls into the engine: sends, events, and the timer when the
  // engine's deadline may have moved.
  void Flush();
  void SendTransmit(const ice::Transmit& t);
  void Dispatch(ice::Event& e);
  void SetRoute(const std::optional<ice::Route>& route);
  // Registers new local credentials with the shared socket.
  void SyncCredentials();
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
  // False once closed: drains posted by the shared socket's task then do nothing.
  std::shared_ptr<bool> alive_;

  // The server's shared socket (socket 0).
  std::shared_ptr<Endpoint> endpoint_;
  std::vector<std::string> ufrags_;  // registered with the mux, newest last
  // A client's sockets (socket i is sockets_[i]); fixed once started.
  std::vector<std::unique_ptr<OwnSocket>> sockets_;

  // The path of Send, under its lock.
  mutable std::mutex send_mutex_;
  std::optional<ice::Route> route_;
  bool send_closed_ = false;
};

}  // namespace webrtclib::transport
