// The client side of one TURN allocation (RFC 8656): allocation with
// long-term credentials, refreshes, permissions, channel bindings, and the
// data of peers in Send and Data indications or in ChannelData.
//
// `Client` is an engine: it is fed what the server sends (one STUN message
// or ChannelData message per call: a datagram over UDP, a frame cut by
// `StreamFramer` over TCP and TLS) and the time, and hands back what to send
// to the server, events and its next deadline. Its driver owns the socket
// or connection to the server.
//
//   turn::Client c({.Username = user, .Password = pass, .Reliable = false}, now);
//   ... send what c.PollTransmit() gives; feed c.HandleMessage(bytes, now)
//   ... c.PollEvent(): Allocated{relayed, mapped}, then PeerData{peer, bytes}; or Failed{error}
//   c.Send(peer, bytes, now);         // permission and channel come by themselves
//   c.Close(now);                     // a Refresh with lifetime 0
//
// The first Allocate goes without credentials; its 401 brings the realm and
// nonce, and every later request is signed with the key of the user, realm
// and password (RFC 8489 section 9.2). A 438 (stale nonce) is retried with
// the new nonce, up to MaxStaleNonceRetries in a row. The allocation is
// refreshed halfway through its lifetime, permissions every 4 minutes (they
// last 5), channels every 9 (they last 10).
//
// A peer's first datagram asks for a channel (which also installs the
// permission); datagrams to it wait, at most MaxQueuedPerPeer of them,
// until the channel is bound, then go as ChannelData. Responses must carry
// a valid MESSAGE-INTEGRITY once credentials are in use; anything else the
// server sends that does not read (a truncated address, ChannelData whose
// length lies) is dropped and counted. An allocation that cannot be made or
// kept fails once, with the reason, and sends nothing more.
//
// No lock: one owner calls it (its strand).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "webrtclib/address.hpp"
#include "webrtclib/stun/message.hpp"

namespace webrtclib::turn {

using SteadyTime = common::SteadyTime;
using Duration = std::chrono::nanoseconds;

inline constexpr int MaxStaleNonceRetries = 3;
inline constexpr size_t MaxQueuedPerPeer = 16;
inline constexpr size_t MaxPeers = 64;
// The first and last channel numbers (RFC 8656 section 12).
inline constexpr uint16_t FirstChannel = 0x4000;
inline constexpr uint16_t LastChannel = 0x4FFF;

// The allocation could not be made or kept: authentication failed, the
// server refused, it did not answer, or its answers did not read.
inline constexpr common::ErrorKind ErrAllocationFailed{"TURN allocation failed"};

struct Config {
  std::string Username;
  std::string Password;
  // A stream (TCP, TLS): nothing is retransmitted and ChannelData is padded
  // to 4 bytes.
  bool Reliable = false;
  // Asked for the allocation; the server may grant less.
  Duration Lifetime = std::chrono::seconds(600);
  // Retransmissions over UDP: first after InitialRTO, doubling, MaxTransmissions in all.
  Duration InitialRTO = std::chrono::milliseconds(500);
  int MaxTransmissions = 7;
  // How long a request may go unanswered over a stream.
  Duration ReliableTimeout = std::chrono::seconds(39);
  Duration PermissionRefresh = std::chrono::minutes(4);
  Duration ChannelRefresh = std::chrono::minutes(9);
};

namespace event {
struct Allocated {
  Address Relayed;
  Address Mapped;  // this side's address as the server saw it
};
struct PeerData {
  Address Peer;
  common::Bytes Data;
};
struct Failed {
  common::Error Reason;
};
}  // namespace event

using Event = std::variant<event::Allocated, event::PeerData, event::Failed>;

// Counters of what the client dropped.
struct Stats {
  uint64_t Malformed = 0;     // messages of the server that did not read
  uint64_t BadIntegrity = 0;  // responses whose integrity failed
  uint64_t UnknownTransaction = 0;
  uint64_t UnknownPeer = 0;  // data from peers without permission, or unknown channels
  uint64_t QueueFull = 0;    // datagrams to a peer beyond MaxQueuedPerPeer
  uint64_t Refreshes = 0;    // allocation refreshes answered
  uint64_t PermissionRefreshes = 0;
  uint64_t ChannelRefreshes = 0;
  uint64_t Channels = 0;  // channels bound (their refreshes not counted)
};

enum class State : uint8_t { Allocating, Allocated, Failed, Closed };

class Client {
 public:
  Client(Config config, SteadyTime now);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] State GetState() const noexcept { return state_; }
  [[nodiscard]] const turn::Stats& Stats() const noexcept { return stats_; }
  [[nodiscard]] std::optional<Address> Relayed() const noexcept { return relayed_; }

  // One message of the server: a STUN message or ChannelData.
  void HandleMessage(common::ByteView data, SteadyTime now);
  void HandleTimeout(SteadyTime now);
  [[nodiscard]] std::optional<SteadyTime> NextDeadline() const;

  // A datagram to a peer through the relay. Dropped (and counted) when its
  // queue is full or the allocation is not (or no longer) there.
  void Send(const Address& peer, common::ByteView data, SteadyTime now);

  // Gives the allocation up: a Refresh with lifetime 0, then nothing.
  void Close(SteadyTime now);

  [[nodiscard]] std::optional<common::Bytes> PollTransmit();
  [[nodiscard]] std::optional<Event> PollEvent();

 private:
  enum class Kind : uint8_t { Allocate, Refresh, Permission, ChannelBind };

  struct Transaction {
    stun::TransactionID id{};
    Kind kind = Kind::Allocate;
    Address peer;           // Permission, ChannelBind
    uint16_t channel = 0;   // ChannelBind
    uint32_t lifetime = 0;  // Refresh
    bool refresh = false;   // Permission, ChannelBind: of an installed one
    common::Bytes request;
    int sends = 0;
    Duration rto{};
    SteadyTime next{};
  };

  struct Peer {
    uint16_t channel = 0;
    bool bound = false;
    bool binding = false;
    SteadyTime next_permission{};  // refreshes, once bound
    SteadyTime next_channel{};
    std::deque<common::Bytes> queue;
  };

  void SendRequest(Transaction t, SteadyTime now);
  void Sign(stun::Builder& b) const;
  common::Bytes BuildRequest(const Transaction& t) const;
  void OnResponse(const stun::Message& m, SteadyTime now);
  void OnIndication(const stun::Message& m);
  void OnChannelData(common::ByteView data);
  void Retry(Transaction t, SteadyTime now);
  void Fail(common::Error reason);
  void WriteChannelData(uint16_t channel, common::ByteView data);
  void WriteSendIndication(const Address& peer, common::ByteView data);

  Config config_;
  State state_ = State::Allocating;
  turn::Stats stats_;
  std::string realm_;
  std::string nonce_;
  common::Bytes key_;
  int stale_nonces_ = 0;
  bool authenticated_ = false;  // a 401 was answered with credentials

  std::optional<Address> relayed_;
  SteadyTime next_refresh_{};
  std::vector<Transaction> transactions_;
  std::map<Address, Peer> peers_;
  uint16_t next_channel_ = FirstChannel;

  std::deque<common::Bytes> transmits_;
  std::deque<Event> events_;
};

// Cuts a byte stream from a TURN server over TCP or TLS into messages:
// STUN messages (their length is in their header) and ChannelData (padded
// to 4 bytes on a stream, RFC 8656 section 12.5).
class StreamFramer {
 public:
  // Appends received bytes.
  void Append(common::ByteView bytes);
  // The next whole message; nothing while more bytes are needed. Fails with
  // "invalid TURN stream" when the bytes are neither: the stream is then of
  // no use.
  [[nodiscard]] common::Result<std::optional<common::Bytes>> Next();

 private:
  common::Bytes buf_;
  size_t start_ = 0;
};

}  // namespace webrtclib::turn
