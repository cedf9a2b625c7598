// The ICE agent (RFC 8445, full implementation, one component): candidate
// pairs, paced and triggered connectivity checks, role conflicts,
// nomination, peer-reflexive candidates, trickle with end-of-candidates
// (RFC 8838), consent freshness (RFC 7675) and ICE restarts.
//
// `Agent` is an engine: it is fed datagrams and the time, and hands back
// datagrams to send, events and its next deadline; it touches no socket,
// clock or thread. Its owner (transport/agent_driver.hpp in the program)
// numbers the local sockets the candidates send from, adds the local
// candidates it gathered, passes on the remote side's credentials and
// candidates, and shuttles:
//
//   ice::Agent agent({.InitialRole = ice::Role::Controlling}, now);
//   agent.AddLocalCandidate({host, /*socket=*/0, host.Addr});
//   agent.EndOfLocalCandidates();
//   agent.SetRemoteCredentials(ufrag, pwd, now);
//   agent.AddRemoteCandidate(remote, now);
//   ... on every datagram of a socket:
//   if (agent.HandlePacket(socket, local, from, bytes, now) == ice::Received::Data) PassUp(bytes);
//   ... when agent.NextDeadline() is reached: agent.HandleTimeout(now);
//   ... after each call: while (auto t = agent.PollTransmit()) Send(*t);
//                        while (auto e = agent.PollEvent()) Handle(*e);
//   ... application data goes to agent.SelectedRoute().
//
// Checks start once the remote credentials are known and a pair exists;
// candidates may arrive at any time (trickle). A check succeeds only on a
// response whose integrity checks with the remote password and that comes
// back from where the request went (RFC 8445 section 7.2.5.2.1). The
// controlling side nominates the best valid pair once no better pair can
// still succeed, or a short delay after its first valid pair; the
// controlled side selects the best pair the peer nominated.
//
// Once connected, consent checks go out every ConsentInterval (randomized
// by +-20%). The state turns "disconnected" after DisconnectedTimeout without
// any datagram on the selected pair (and back to "connected" on the next
// one), and "failed" after FailedTimeout without an answered consent check.
//
// Restart (local) and a new remote ufrag (the peer restarted) start a new
// generation: pairs and remote candidates are forgotten, the local
// candidates are announced again, and checks run with the new credentials;
// the pair selected before keeps carrying data (and is kept alive with
// consent checks) until a pair of the new generation is selected.
//
// Remote candidates are capped at MaxRemoteCandidates (peer-reflexive ones
// included) and pairs at MaxPairs (the lowest-priority waiting pair gives
// way); requests with a wrong integrity or an unknown ufrag, malformed STUN
// and datagrams from addresses that no check validated are dropped and
// counted in `Stats`.
//
// No lock: every call comes from the owner's strand (or one thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "webrtclib/address.hpp"
#include "webrtclib/ice/candidate.hpp"
#include "webrtclib/stun/message.hpp"

namespace webrtclib::ice {

using SteadyTime = common::SteadyTime;
using Duration = std::chrono::nanoseconds;

// A local socket (the base of candidates), as the owner numbers them.
using SocketID = uint32_t;

enum class Role : uint8_t { Controlled, Controlling };

// The states of RTCIceConnectionState ("completed" is not reported: the
// agent is connected once a pair is selected, whatever checks remain).
enum class ConnectionState : uint8_t { New, Checking, Connected, Disconnected, Failed, Closed };

// "new", "checking", "connected", "disconnected", "failed", "closed".
[[nodiscard]] std::string_view String(ConnectionState s);
// "controlled", "controlling".
[[nodiscard]] std::string_view String(Role r);

// The user fragment and password of one side (RFC 8445 section 5.3).
struct Credentials {
  std::string Ufrag;
  std::string Pwd;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// Fresh random credentials: a 16-character ufrag and a 32-character
// password of ice-chars (longer than the minimum 4 and 22: the ufrag also
// finds the agent on a shared socket).
[[nodiscard]] Credentials NewCredentials();

// A candidate of this side and where it sends from: the owner's socket and
// the base address (for a host or relayed candidate, its own address).
struct LocalCandidate {
  Candidate Cand;
  SocketID Socket = 0;
  Address Base;
};

// A datagram to send from a socket, from the given local address (for a
// socket bound to a wildcard address), to a peer.
struct Transmit {
  SocketID Socket = 0;
  Address Source;
  Address Destination;
  common::Bytes Data;
};

// Where application data goes: the selected pair's socket and addresses.
struct Route {
  SocketID Socket = 0;
  Address Source;
  Address Destination;
  webrtclib::Transport Transport = webrtclib::Transport::UDP;
  friend bool operator==(const Route&, const Route&) = default;
};

namespace event {
// A local candidate to announce (again after a restart).
struct LocalCandidate {
  Candidate Cand;
};
// Every local candidate of the generation has been announced.
struct GatheringComplete {};
struct StateChange {
  ConnectionState State;
};
struct SelectedPair {
  Candidate Local;
  Candidate Remote;
  ice::Route Route;
};
// A role conflict made this side change its role.
struct RoleChange {
  Role NewRole;
};
}  // namespace event

using Event = std::variant<event::LocalCandidate, event::GatheringComplete, event::StateChange, event::SelectedPair,
                           event::RoleChange>;

// What HandlePacket did with a datagram.
enum class Received : uint8_t {
  Stun,     // a STUN message of the agent, handled
  Data,     // application data from a validated peer: the owner passes it up
  Dropped,  // malformed, unauthenticated or from an unknown sender (counted)
};

struct Config {
  Role InitialRole = Role::Controlled;
  // The tie-breaker of role conflicts; 0 draws one.
  uint64_t TieBreaker = 0;
  // Empty: drawn (NewCredentials).
  Credentials Local;
  // Ta: one check leaves per interval (RFC 8445 section 14.2).
  Duration CheckInterval = std::chrono::milliseconds(50);
  // Retransmissions of a check: the first after InitialRTO, each later one
  // after twice the previous wait, at most MaxRTO, MaxTransmissions sends in
  // all; the check fails one MaxRTO after the last.
  Duration InitialRTO = std::chrono::milliseconds(500);
  Duration MaxRTO = std::chrono::milliseconds(1600);
  int MaxTransmissions = 7;
  // How long the controlling side waits after its first valid pair for a
  // better one before it nominates.
  Duration NominationDelay = std::chrono::milliseconds(250);
  Duration ConsentInterval = std::chrono::seconds(2);
  Duration DisconnectedTimeout = std::chrono::seconds(5);
  Duration FailedTimeout = std::chrono::seconds(30);
  // How long a STUN server may take to answer a server-reflexive query.
  Duration STUNGatherTimeout = std::chrono::seconds(5);
  size_t MaxRemoteCandidates = 64;
  // RFC 8445 section 6.1.2.5 suggests 100 checks at most.
  size_t MaxPairs = 100;
};

// Counters of what the agent dropped and did.
struct Stats {
  uint64_t Malformed = 0;           // datagrams that look like STUN and do not read
  uint64_t BadIntegrity = 0;        // STUN requests and responses whose integrity failed
  uint64_t UnknownUfrag = 0;        // requests naming another local ufrag
  uint64_t UnknownSender = 0;       // data from an address no check validated
  uint64_t UnknownTransaction = 0;  // responses that answer nothing of ours
  uint64_t RoleConflicts = 0;
  uint64_t ChecksSent = 0;  // consent checks included
  uint64_t ConsentSent = 0;
  uint64_t ConsentAnswered = 0;
  uint64_t RequestsAnswered = 0;
  uint64_t RemoteCandidatesRefused = 0;  // beyond MaxRemoteCandidates, or unusable
};

class Agent {
 public:
  Agent(Config config, SteadyTime now);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  [[nodiscard]] const Credentials& LocalCredentials() const noexcept { return local_; }
  [[nodiscard]] Role GetRole() const noexcept { return role_; }
  [[nodiscard]] ConnectionState State() const noexcept { return state_; }
  [[nodiscard]] const ice::Stats& Stats() const noexcept { return stats_; }
  [[nodiscard]] bool GatheringComplete() const noexcept { return gathering_complete_; }

  // Adds a candidate of this side and announces it; a candidate already
  // known (same transport, address and type) is ignored. Server-reflexive
  // candidates are announced and not paired (their base is paired).
  void AddLocalCandidate(LocalCandidate c, SteadyTime now);
  // Asks a STUN server for the address a socket's datagrams leave with,
  // from `base`: the answer adds a server-reflexive candidate (announced
  // also when it equals its base, as on a machine without address
  // translation; it is never paired itself). Asked again while unanswered,
  // until Config::STUNGatherTimeout; an answer or the time-out ends the
  // query.
  void AddServerReflexiveQuery(SocketID socket, const Address& base, const Address& server, SteadyTime now);
  // The owner has added every local candidate it will (its relays
  // included): gathering is complete once the server-reflexive queries
  // have ended too (GatheringComplete event).
  void EndOfLocalCandidates();

  // The peer's credentials. The first call sets them; the same again does
  // nothing; another ufrag means the peer restarted (a new generation, see
  // above), and the owner then restarts this side too (Restart) before it
  // answers. Fails with "invalid remote credentials" for an empty ufrag or
  // password.
  [[nodiscard]] common::Status SetRemoteCredentials(const Credentials& remote, SteadyTime now);
  // A candidate of the peer (trickled or from a description). Only
  // component 1 is used (media and RTCP share it); others, candidates of
  // another ufrag than the remote credentials', and candidates beyond
  // MaxRemoteCandidates are refused with an error and counted.
  [[nodiscard]] common::Status AddRemoteCandidate(const Candidate& c, SteadyTime now);
  // The peer will trickle no more candidates: with every pair failed, the
  // agent can now fail.
  void EndOfRemoteCandidates(SteadyTime now);

  // New local credentials and a new generation; the local candidates are
  // announced again. Checks wait for the peer's new credentials.
  void Restart(SteadyTime now);

  // Ends the agent: "closed", nothing more is sent.
  void Close();

  // A datagram that arrived on a socket at a local address from a peer.
  [[nodiscard]] Received HandlePacket(SocketID socket, const Address& local, const Address& from, common::ByteView data,
                                      SteadyTime now);
  // Retransmissions, paced checks, nomination, consent, time-outs.
  void HandleTimeout(SteadyTime now);
  [[nodiscard]] std::optional<SteadyTime> NextDeadline() const;

  [[nodiscard]] std::optional<Transmit> PollTransmit();
  [[nodiscard]] std::optional<Event> PollEvent();

  // The path of application data; nothing before a pair is selected.
  [[nodiscard]] std::optional<Route> SelectedRoute() const;
  // The selected pair's candidates.
  [[nodiscard]] std::optional<event::SelectedPair> SelectedPair() const;

 private:
  enum class PairState : uint8_t { Frozen, Waiting, InProgress, Succeeded, Failed };

  struct Pair {
    uint32_t id = 0;
    size_t local = 0;   // index in locals_
    size_t remote = 0;  // index in remotes_
    uint64_t priority = 0;
    PairState state = PairState::Frozen;
    bool nominated = false;
    bool nominate_on_success = false;  // controlled: the peer sent USE-CANDIDATE before our check succeeded
    bool validated = false;            // the peer's address proved itself (a check either way)
  };

  struct Transaction {
    stun::TransactionID id{};
    uint32_t pair = 0;
    bool nominate = false;   // USE-CANDIDATE
    bool consent = false;    // a consent check of the selected pair: never retransmitted
    bool cancelled = false;  // a triggered check replaced it: no retransmission, no failure
    bool gather = false;     // a server-reflexive query: retransmitted until `deadline`
    SteadyTime deadline{};
    uint32_t generation = 0;
    Role role = Role::Controlled;  // the role the request claimed
    SocketID socket = 0;
    Address source;
    Address destination;
    std::string remote_pwd;  // signs the response
    common::Bytes request;
    int sends = 0;
    Duration rto{};
    SteadyTime next{};  // next retransmission, or the time-out after the last
  };

  // The selected pair, kept by value so that it outlives a restart.
  struct Selected {
    event::SelectedPair info;
    uint32_t generation = 0;
    SteadyTime last_received{};
    SteadyTime last_consent{};
    SteadyTime next_consent{};
  };

  // Pairing, pruning and ordering.
  void PairLocal(size_t local, SteadyTime now);
  void PairRemote(size_t remote, SteadyTime now);
  void AddPair(size_t local, size_t remote);
  [[nodiscard]] bool CanPair(const LocalCandidate& l, const Candidate& r) const;
  void Reprioritize();
  Pair* FindPair(uint32_t id);
  // The pair of a socket, a peer and (for a socket bound to a wildcard
  // address) the local address the datagram came to.
  Pair* FindPair(SocketID socket, const Address& local, const Address& from);
  [[nodiscard]] uint64_t PriorityOf(const LocalCandidate& l, const Candidate& r) const;
  void Unfreeze(const Pair& p);

  // Checks.
  void SendCheck(Pair& p, bool nominate, SteadyTime now);
  void SendConsent(SteadyTime now);
  common::Bytes BuildRequest(const stun::TransactionID& id, uint32_t priority, bool nominate, const Credentials& remote,
                             const Credentials& local) const;
  void OnRequest(const stun::Message& m, SocketID socket, const Address& local, const Address& from, SteadyTime now);
  void OnResponse(const stun::Message& m, SocketID socket, const Address& local, const Address& from, SteadyTime now);
  void Respond(const stun::Message& req, SocketID socket, const Address& local, const Address& from,
               const std::string& pwd);
  void RespondError(const stun::Message& req, SocketID socket, const Address& local, const Address& from,
                    const std::string& pwd, int code, std::string_view reason, std::span<const uint16_t> unknown = {});
  void Succeeded(Pair& p, bool nominate, SteadyTime now);
  void Nominated(Pair& p, SteadyTime now);
  void SwitchRole(Role r);
  void MaybeNominate(SteadyTime now);
  void CheckCompletion();
  // How long a check takes to fail when nothing answers it.
  [[nodiscard]] Duration CheckLifetime() const;
  void CheckGathering();
  void OnGatherResponse(const stun::Message& m, const Transaction& t, SteadyTime now);
  void TriggerCheck(Pair& p);

  // Generations.
  void NewGeneration(SteadyTime now);

  void SetState(ConnectionState s);
  void Emit(Event e) { events_.push_back(std::move(e)); }
  [[nodiscard]] Duration ConsentJitter();

  Config config_;
  Role role_;
  uint64_t tie_breaker_ = 0;
  ConnectionState state_ = ConnectionState::New;
  ice::Stats stats_;

  Credentials local_;
  std::optional<Credentials> remote_;
  // The credentials of the generation before a restart, while its pair
  // still carries data.
  std::optional<Credentials> previous_local_;
  std::optional<Credentials> previous_remote_;
  uint32_t generation_ = 0;
  bool awaiting_remote_restart_ = false;

  std::vector<LocalCandidate> locals_;
  bool end_of_locals_ = false;
  bool gathering_complete_ = false;
  size_t pending_gathers_ = 0;
  std::vector<Candidate> remotes_;
  bool end_of_remotes_ = false;

  std::vector<Pair> pairs_;
  uint32_t next_pair_id_ = 1;
  std::deque<uint32_t> triggered_;
  std::vector<Transaction> transactions_;
  SteadyTime next_check_{};
  std::optional<SteadyTime> first_valid_;
  // Until then the peer may still connect to a passive TCP candidate of
  // ours (its active candidates name no address to check): no failure.
  std::optional<SteadyTime> connections_deadline_;
  bool nominating_ = false;

  std::optional<Selected> selected_;

  std::deque<Transmit> transmits_;
  std::deque<Event> events_;
};

}  // namespace webrtclib::ice
