// A UDP socket of the library's server: the unicast RTP or RTCP listener, or
// one half of a multicast group pair.
//
// Sessions and streams register a reader per peer (IP address and port) in
// the listener's client table; the listener's read task hands each datagram
// to the reader of its sender and drops datagrams from unregistered
// senders. Writers send through it from any task.
//
//   detail::ServerUDPListener l;
//   l.ListenPacket = listen_udp;
//   l.Address = ":8000";
//   if (auto ok = l.Initialize(runtime); !ok) ...
//   l.AddClient(ip, 5000, [](common::Bytes& buf, size_t n) { ...; return false; });
//   l.Write(bytes, {ip, 5000});
//   l.Close();
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/sync.hpp"
#include "rtsplib/multicast/conn.hpp"
#include "rtsplib/server/session.hpp"

namespace common {
class Runtime;
}

namespace rivelka::detail {

// A peer: its IP address in 16-byte form (IPv4 mapped) and its port.
struct ClientAddr {
  std::array<uint8_t, 16> IP{};
  int Port = 0;
  friend auto operator<=>(const ClientAddr&, const ClientAddr&) = default;
};

[[nodiscard]] ClientAddr ClientAddrOf(const boost::asio::ip::address& ip, int port);

// A datagram to send and its destination (both kept alive by the caller).
struct UDPDatagram {
  common::ByteView Data;
  const multicast::UDPEndpoint* To = nullptr;
};

class ServerUDPListener {
 public:
  // Requested receive buffer; 0 leaves the system default.
  int ReadBufferSize = 0;
  multicast::ListenPacketFunc ListenPacket;
  // A group listener: a multicast socket joined to the group of Address.
  bool Multicast = false;
  // "host:port" (for a group: "group:port").
  std::string Address;
  // How long a send may wait for room in the socket's buffer.
  std::chrono::nanoseconds WriteTimeout{0};

  ServerUDPListener();
  ~ServerUDPListener();
  ServerUDPListener(const ServerUDPListener&) = delete;
  ServerUDPListener& operator=(const ServerUDPListener&) = delete;

  // Opens the socket, sets its receive buffer and starts the read task.
  // Fails with the socket's error; nothing stays open then.
  [[nodiscard]] common::Status Initialize(common::Runtime& runtime);
  // Closes the socket and waits until the read task has ended. Blocking
  // form for threads outside the runtime's pool.
  void Close();
  common::Task<void> AsyncClose();

  // Sends one datagram. A send that finds the socket's buffer full waits up
  // to WriteTimeout for room, then fails with "i/o timeout".
  [[nodiscard]] common::Status Write(common::ByteView data, const multicast::UDPEndpoint& to);
  // Sends datagrams with as few system calls as the system allows (one per
  // 64 on Linux); stops at the first failure.
  [[nodiscard]] common::Status WriteMany(std::span<const UDPDatagram> datagrams);

  // The reader of a peer; a registration waits until the current reader
  // call returns.
  void AddClient(const boost::asio::ip::address& ip, int port, ReadFunc f);
  void RemoveClient(const boost::asio::ip::address& ip, int port);

  [[nodiscard]] int Port() const;

  // Returns once the read task has handed on every datagram the socket held
  // when the call began, or after `limit`: the listener sends itself a
  // marker, which the socket queues behind them (a full receive buffer may
  // drop it, hence the limit). A session that ends reads first what its peer
  // sent before it asked to end, whose request came on another socket. At
  // once for a group listener and one that records its traffic.
  common::Task<void> Drain(common::Clock& clock, std::chrono::nanoseconds limit);

 private:
  struct Drainer {
    uint64_t Seq = 0;
    std::shared_ptr<common::Signal> Done;
  };

  common::Task<void> ReadLoop();
  // Whether a datagram is this listener's marker; wakes the drains it ends.
  bool Drained(const multicast::UDPEndpoint& from, common::ByteView data);
  void EndDrains();

  std::unique_ptr<multicast::Conn> pc_;
  std::optional<common::Strand> strand_;
  common::Signal done_;
  bool started_ = false;
  std::shared_mutex clients_mutex_;
  std::map<ClientAddr, ReadFunc> clients_;
  // Where markers go: the listener's own address (a loopback one when it
  // listens on every address).
  multicast::UDPEndpoint self_;
  std::mutex drain_mutex_;
  bool drains_ended_ = false;
  uint64_t drain_seq_ = 0;
  std::vector<Drainer> drainers_;
};

}  // namespace rivelka::detail
