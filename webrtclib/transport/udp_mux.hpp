// One UDP socket shared by the ICE agents of every session of the server,
// so that the whole server is reached through one port.
//
// Each agent attaches an `Endpoint` with its local ufrag and password. The
// answer to a request an endpoint sent (a check, a query to a STUN server)
// goes back to it by its transaction. Any other datagram goes to the
// endpoint that owns its sender's address; from an unknown address, only a
// STUN Binding request goes anywhere: to the endpoint whose ufrag its
// USERNAME names, once its MESSAGE-INTEGRITY checks with that endpoint's
// password, and its address then belongs to that endpoint. Everything else
// is dropped and counted. An address stays with its first endpoint until
// that endpoint detaches: a forged request with another session's
// credentials cannot take a peer's traffic away.
//
// A thread of the mux's own waits for the socket and receives batches of up
// to 64 datagrams (a plain loop of poll and recvmmsg, which costs half of
// what a trip through the event loop's reactor does). It hands each endpoint
// its datagrams of a batch together: they are copied into the endpoint's
// inbox, and once per batch one handler on `strand` runs the `wake` of each
// endpoint whose inbox went from empty to not empty; the agent's driver then
// defers one drain onto its own strand, which the same pool thread runs
// next. An inbox holds at most MaxInboxDatagrams datagrams; more are dropped
// until it is drained.
//
//   auto mux = transport::UDPMux::Listen(strand, net, *Address::Parse("0.0.0.0", 8189));
//   auto ep = (*mux)->Attach(creds, [&] { asio::defer(agent_strand, [&] { ep->Drain(handle); }); });
//   ep->Send(items);                 // any thread
//   ep->Detach();
//   (*mux)->Close();                 // after every endpoint is gone
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"
#include "webrtclib/address.hpp"
#include "webrtclib/ice/agent.hpp"
#include "webrtclib/stun/message.hpp"
#include "webrtclib/transport/net.hpp"

namespace webrtclib::transport {

// The largest datagram passed on whole; longer ones are dropped.
inline constexpr size_t MaxDatagramSize = 1500;
// Datagrams an inbox holds before the mux drops what comes for it.
inline constexpr size_t MaxInboxDatagrams = 2048;
// Datagrams one receive call takes (and one gathered send gives).
inline constexpr size_t ReceiveBatch = 64;
// Transactions whose answers the mux routes back, for all endpoints together.
inline constexpr size_t MaxPendingTransactions = 4096;
// Addresses one endpoint may own.
inline constexpr size_t MaxEndpointAddresses = 64;

// A datagram handed to an agent: where it came from and where to.
struct Datagram {
  Address From;
  Address To;
  common::ByteView Data;
};

// Datagrams the mux passed on and dropped.
struct MuxStats {
  uint64_t Received = 0;
  uint64_t Delivered = 0;
  uint64_t UnknownSender = 0;  // not STUN, from an address no endpoint owns
  uint64_t Malformed = 0;      // STUN from unknown senders that is no Binding request with USERNAME and integrity
  uint64_t UnknownUfrag = 0;   // requests that name no endpoint
  uint64_t BadIntegrity = 0;   // requests whose integrity fails
  uint64_t Refused = 0;        // addresses another endpoint owns, or beyond MaxEndpointAddresses
  uint64_t Answers = 0;        // answers routed back by their transaction
  uint64_t Oversized = 0;      // longer than MaxDatagramSize
  uint64_t InboxFull = 0;
};

class UDPMux;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Takes every datagram of the inbox and calls `fn` with each, in the
  // order they came; the views last for the call. On the owner's strand.
  void Drain(const std::function<void(const Datagram&)>& fn);

  // The credentials requests may name: an agent that restarts adds its new
  // ones and keeps the previous ones until its new pair is selected. Any
  // thread.
  void AddCredentials(const ice::Credentials& creds);
  void RemoveCredentials(const std::string& ufrag);

  // Sends datagrams over the shared socket without waiting, runs of one
  // size to one peer (a video frame's packets) as one segmented send; those
  // that do not fit the socket's buffer now are dropped. Any thread.
  void Send(std::span<const velm::platform::SendItem> items);

  // The answer to a Binding request this endpoint sends comes back to it
  // (the driver calls it for each request it sends). The mux remembers the
  // last MaxPendingTransactions transactions of all endpoints.
  void ExpectResponse(const stun::TransactionID& id);

  // Leaves the mux: no datagram is delivered nor sent any more, and the
  // endpoint's addresses and ufrags are free. Idempotent.
  void Detach();

 private:
  friend class UDPMux;
  Endpoint(UDPMux* mux, std::function<void()> wake);

  // Appends a datagram; true when the inbox was empty. The mux's task.
  bool Append(const Address& from, const Address& to, common::ByteView data);

  struct Entry {
    Address From;
    Address To;
    size_t Offset = 0;
    size_t Size = 0;
  };

  UDPMux* mux_;  // not owned; outlives the endpoint's attachment
  std::function<void()> wake_;
  std::mutex inbox_mutex_;
  std::vector<Entry> entries_;
  common::Bytes arena_;
  // The drain swaps these in, so that the mux appends while the agent reads.
  std::vector<Entry> draining_entries_;
  common::Bytes draining_arena_;
  std::atomic<bool> detached_{false};
  // Under the mux's table lock.
  std::vector<std::string> ufrags_;
  std::vector<Address> addresses_;
};

class UDPMux {
 public:
  // Opens the socket through `net` and starts reading on `strand`. Fails
  // with the socket's error.
  [[nodiscard]] static common::Result<std::unique_ptr<UDPMux>> Listen(common::Strand strand, Net& net,
                                                                      const Address& local);
  ~UDPMux();
  UDPMux(const UDPMux&) = delete;
  UDPMux& operator=(const UDPMux&) = delete;

  // The address the socket is bound to (port chosen when 0 was asked).
  [[nodiscard]] Address LocalAddress() const noexcept;

  // A new endpoint for an agent's credentials; `wake` runs on the mux's
  // strand when datagrams wait in its inbox (see above) and must not block.
  [[nodiscard]] std::shared_ptr<Endpoint> Attach(const ice::Credentials& creds, std::function<void()> wake);

  [[nodiscard]] MuxStats Stats() const;

  // Stops reading and closes the socket; endpoints still attached send
  // nothing more. Idempotent; waits for the reading thread (briefly: it
  // only waits for the socket).
  void Close();

 private:
  friend class Endpoint;
  UDPMux(common::Strand strand, velm::platform::UDPSocket socket);

  void ReadLoop();
  // Finds the endpoint of a datagram from an unknown address.
  std::shared_ptr<Endpoint> Admit(const Address& from, common::ByteView data);
  void Send(std::span<const velm::platform::SendItem> items);
  void Expect(Endpoint* ep, const stun::TransactionID& id);
  // The endpoint waiting for the answer `data` (a Binding response), if any.
  std::shared_ptr<Endpoint> AnswerOwner(common::ByteView data);
  void Forget(Endpoint* ep);
  void AddUfrag(Endpoint* ep, const ice::Credentials& creds);
  void RemoveUfrag(Endpoint* ep, const std::string& ufrag);

  common::Strand strand_;
  velm::platform::UDPSocket socket_;
  int wake_fd_ = -1;
  std::thread reader_;
  std::atomic<bool> closed_{false};
  bool started_ = false;

  mutable std::shared_mutex table_mutex_;
  std::unordered_map<Address, std::shared_ptr<Endpoint>, AddressHash> by_address_;
  struct Owner {
    std::string pwd;
    std::weak_ptr<Endpoint> endpoint;
  };
  std::unordered_map<std::string, Owner> by_ufrag_;
  struct TransactionHash {
    size_t operator()(const stun::TransactionID& id) const noexcept;
  };
  std::mutex answers_mutex_;
  std::unordered_map<stun::TransactionID, std::weak_ptr<Endpoint>, TransactionHash> answers_;
  std::deque<stun::TransactionID> answer_order_;  // oldest first

  // Counters, written by the reading task.
  std::atomic<uint64_t> received_{0}, delivered_{0}, unknown_sender_{0}, malformed_{0}, unknown_ufrag_{0},
      bad_integrity_{0}, refused_{0}, answered_{0}, oversized_{0}, inbox_full_{0};
};

}  // namespace webrtclib::transport
