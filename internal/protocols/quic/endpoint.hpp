// A QUIC endpoint: one UDP socket, the connections on it, and the way new
// ones come (accepted from clients, or dialed).
//
//   quic::EndpointConfig c;
//   c.Runtime = &runtime; c.Address = ":8893";
//   c.GetCertificate = [&] { return loader.GetCertificate(); };
//   c.ALPN = {"moqt-19", "moqt-18"};
//   auto ep = quic::Endpoint::Listen(c);                   // or without a certificate: dial only
//   auto conn = co_await (*ep)->Accept();                  // handshake done
//   auto out = co_await (*ep)->Dial("127.0.0.1:4433", {.ALPN = {"h3"}, .Pin = pin});
//   (*ep)->Close();                                        // closes every connection
//
// Datagrams are read in batches (recvmmsg) on the endpoint's strand and
// taken there by their connection, routed by connection id, or handed to
// the connection's strand when it is busy; a client's
// first Initial makes a connection when the endpoint accepts and fewer than
// `MaxHandshakes` handshakes run; unknown versions get a Version
// Negotiation. Everything else is dropped and counted.
//
// One timer serves every connection's engine (a wheel of their expiries,
// on the endpoint's strand): a connection that moves its expiry only moves
// its entry, and the timer is re-armed only when the earliest entry comes
// more than a millisecond before what it waits for. A timer of its own per
// connection was re-armed, through a hand-off to its strand, for nearly
// every packet sent or acknowledged.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/actor.hpp"
#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/protocols/quic/conn.hpp"

namespace velm::protocols::quic {

struct EndpointSocket;

struct EndpointConfig {
  common::Runtime* Runtime = nullptr;
  // The clock of the connections' timers (a ManualClock in tests).
  common::Clock* Clock = nullptr;
  // "host:port" to bind, numeric ("127.0.0.1:0", ":8893", "[::1]:0").
  std::string Address;
  // When not 0, the socket's receive buffer, in bytes.
  int UDPReadBufferSize = 0;
  TransportConfig Transport;
  // Accepting connections: the certificate of each handshake and the
  // application protocols taken, in order of preference. Without a
  // certificate source the endpoint only dials.
  std::function<std::shared_ptr<const tls::Certificate>()> GetCertificate;
  std::vector<std::string> ALPN;
  size_t MaxHandshakes = 64;
  // Connections whose handshake is done and that nobody accepted yet; more
  // are closed at once.
  size_t AcceptBacklog = 128;
};

struct DialConfig {
  // SNI and the host-name check; empty: the host of the address when it is
  // a name.
  std::string ServerName;
  std::vector<std::string> ALPN;
  std::optional<tls::Config> Pin;
};

// Counts of an endpoint's life. Any thread.
struct EndpointStats {
  uint64_t Datagrams = 0;          // received
  uint64_t Dropped = 0;            // garbage, truncated, unknown connection
  uint64_t RefusedHandshakes = 0;  // Initials over the handshake cap
  uint64_t VersionNegotiations = 0;
  uint64_t SendCalls = 0;  // system calls that sent
  uint64_t SendDrops = 0;  // batches the socket did not take
};

class Endpoint {
 public:
  // Opens the socket and starts reading. Fails with the socket's error, or
  // SetReceiveBuffer's.
  [[nodiscard]] static common::Result<std::unique_ptr<Endpoint>> Listen(EndpointConfig config);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The next connection whose handshake is done. Fails with "endpoint
  // closed" once the endpoint closes.
  common::Task<common::Result<std::shared_ptr<Conn>>> Accept();
  // Connects to "host:port" and waits for the handshake: fails with the
  // handshake's error (a refused certificate, "source fingerprint does not
  // match: expected %s, got %s", the server's refusal) or the time-out.
  common::Task<common::Result<std::shared_ptr<Conn>>> Dial(std::string address, DialConfig config);

  // Closes every connection (code 0, no reason), then the socket. Blocking
  // form for threads outside the pool; tasks use AsyncClose. Idempotent.
  void Close();
  common::Task<void> AsyncClose();

  [[nodiscard]] platform::SocketAddress LocalAddr() const { return local_; }
  [[nodiscard]] EndpointStats Stats() const;

 private:
  friend class Conn;
  explicit Endpoint(EndpointConfig config);

  common::Task<void> ReadLoop();
  common::Task<void> WheelLoop();
  // Under the connection's lock: its engine's next expiry (nanoseconds of
  // the clock; INT64_MAX none, INT64_MIN at once) changed. `early`: the
  // expiry is a held acknowledgement's end, which any firing of the wheel
  // up to kEarlyNs before it serves as well (see WheelLoop). Kept short:
  // a hold released early mostly left alone, where one kept to its end
  // often goes with the connection's next data (a fan-out's next frame).
  void Schedule(Conn& conn, int64_t at, bool early = false);
  static constexpr int64_t kEarlyNs = 5'000'000;
  // Under wheel_mu_, on the strand: the timer waits for `at` at the latest.
  void ArmWheelLocked(int64_t at);
  void RemoveFromWheel(Conn& conn);
  // Hands each datagram of the batch to its connection (a coalesced one
  // split into its datagrams). What goes to a connection's strand is
  // copied: the buffer is the read loop's again once this returns.
  void Dispatch(std::span<uint8_t> buffer, std::span<const platform::ReceivedDatagram> got);
  std::shared_ptr<Conn> NewServerConn(common::ByteView first, const platform::SocketAddress& from);
  std::shared_ptr<Conn> Lookup(common::ByteView cid);
  common::Task<void> CloseAll();

  // From connections.
  void Route(common::ByteView cid, const std::shared_ptr<Conn>& conn, bool add);
  void HandshakeDone(const std::shared_ptr<Conn>& conn);
  void Ended(const std::shared_ptr<Conn>& conn);
  void Sent(size_t calls, bool dropped);

  EndpointConfig config_;
  common::Clock& clock_;
  common::Actor actor_;
  // The timer wheel. Connections on it are held until they end.
  std::mutex wheel_mu_;
  std::multimap<int64_t, std::shared_ptr<Conn>> wheel_;
  int64_t wheel_armed_ = INT64_MAX;  // what the timer waits for
  bool wheel_arm_posted_ = false;
  common::Timer wheel_timer_;
  std::unique_ptr<EndpointSocket> socket_;
  int fd_ = -1;
  bool coalescing_ = false;  // the socket joins runs of datagrams (UDP_GRO)
  platform::SocketAddress local_;
  common::Bytes reset_secret_;
  CredentialCache credentials_;

  mutable std::shared_mutex routes_mu_;
  // Looked up by a view of each datagram's id: no string made per datagram.
  struct RouteHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, std::shared_ptr<Conn>, RouteHash, std::equal_to<>> routes_;
  std::mutex conns_mu_;
  std::unordered_set<std::shared_ptr<Conn>> conns_;
  std::atomic<size_t> handshakes_{0};
  common::Channel<std::shared_ptr<Conn>> accepted_;
  std::atomic<bool> closing_{false};
  common::Signal closed_;

  std::atomic<uint64_t> datagrams_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> refused_{0};
  std::atomic<uint64_t> negotiations_{0};
  std::atomic<uint64_t> send_calls_{0};
  std::atomic<uint64_t> send_drops_{0};
};

}  // namespace velm::protocols::quic
