// Packet captures of the server's own connections, for study in a packet
// analyser when the global setting `dumpPackets` is on.
//
// Nothing is captured from the network: each connection (or UDP socket) gets
// its own pcapng file ("<prefix>_<unix nanoseconds>_<uuid>.pcapng" in the
// working folder, readable by its owner only), and every read and write of
// the program becomes one synthetic Ethernet/IPv6/TCP (or UDP) frame, after
// an invented three-way handshake. TLS connections also record their
// key-log lines, so that the analyser decrypts them.
//
// The layers:
//   - `Conn`: a TCP connection, accepted (`Listener`) or dialled
//     (`DialTCP`); TLS (tls::Conn) and HTTP sit on top of it.
//   - `Listener`: wraps a listener; a capture that cannot start fails that
//     connection only.
//   - `InstallKeyLog` / `AttachKeyLog`: the TLS secrets of a connection.
//   - `PacketConn`: a UDP socket's datagrams.
//   - `StreamCapture`: a stream whose owner reports its bytes itself.
//
// Each capture has one writer thread, the only user of its file; the
// connection hands it events through a queue of 64 entries and waits while
// the queue is full, so a slow disk slows the connection rather than losing
// frames. Errors while writing later frames are ignored.
#pragma once

#include <openssl/types.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "internal/netconn/conn.hpp"

namespace velm::packetdumper {

class Capture;
class PacketConn;

namespace detail {
// Tests: what a capture's writer does and what waits on it. The writer
// thread calls `hook` before it takes each entry.
void SetBeforeTake(PacketConn& pc, std::function<void()> hook);
// Records waiting for room in the queue.
[[nodiscard]] size_t WaitingForRoom(const PacketConn& pc);
// Close has begun.
[[nodiscard]] bool Stopping(const PacketConn& pc);
}  // namespace detail

// A captured TCP connection.
class Conn final : public netconn::Layer {
 public:
  // Starts the capture: creates the file and writes its first blocks, and
  // records the opening handshake. Fails with the file's error; the inner
  // connection is then dropped unclosed (the caller closes it).
  [[nodiscard]] static common::Result<std::unique_ptr<Conn>> Make(std::unique_ptr<netconn::Conn> inner,
                                                                  const std::string& prefix, bool server_side);
  ~Conn() override;

  void AsyncReadSome(netconn::asio::mutable_buffer buffer, netconn::IOHandler handler) override;
  void AsyncWriteSome(std::vector<netconn::asio::const_buffer> buffers, netconn::IOHandler handler) override;
  // Writes what is still held, closes the file (waiting for the writer),
  // then closes the connection. Idempotent.
  void Close() override;

  // TLS: frames are held from now on until the handshake has completed, so
  // that the secrets precede the frames they decrypt.
  void HoldForSecrets();
  // The TLS handshake has completed (or failed): the held frames follow.
  void ReleaseHeld();
  // One key-log line as the TLS stack wrote it (without its line feed).
  void KeyLogLine(std::string_view line);

 private:
  Conn(std::unique_ptr<netconn::Conn> inner, std::shared_ptr<Capture> capture);
  std::shared_ptr<Capture> capture_;
};

// The capture layer under a connection, if any (looking through TLS and
// other layers).
[[nodiscard]] Conn* FindCapture(netconn::Conn* c);

// Records the key-log lines of a context's connections that have a capture
// attached. Once per context, before its first connection.
void InstallKeyLog(SSL_CTX* ctx);
// Attaches the capture to a TLS connection before its handshake, and makes
// it hold frames until ReleaseHeld.
void AttachKeyLog(SSL* ssl, Conn* capture);

class Listener final : public netconn::ListenerLayer {
 public:
  Listener(std::unique_ptr<netconn::Listener> next, std::string prefix)
      : ListenerLayer(std::move(next)), prefix_(std::move(prefix)) {}
  // The next connection, captured. When the capture cannot start, that
  // connection is closed and Accept fails with the file's error.
  common::Task<common::Result<std::unique_ptr<netconn::Conn>>> Accept() override;

 private:
  std::string prefix_;
};

// Wraps a dialled connection (client side).
[[nodiscard]] common::Result<std::unique_ptr<netconn::Conn>> Dialled(std::unique_ptr<netconn::Conn> conn,
                                                                     const std::string& prefix);

// The datagrams of one UDP socket. The owner reports each datagram it
// received or sent.
class PacketConn {
 public:
  [[nodiscard]] static common::Result<std::unique_ptr<PacketConn>> Make(const std::string& prefix);
  ~PacketConn();
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  // A datagram from `src` to `dst` (waits while the queue is full).
  void Record(common::ByteView data, const boost::asio::ip::udp::endpoint& src,
              const boost::asio::ip::udp::endpoint& dst);
  // Writes what is recorded (also a record still waiting for room) and
  // closes the file; later records are dropped. Idempotent.
  void Close();

 private:
  explicit PacketConn(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}
  std::shared_ptr<Capture> capture_;

  friend void detail::SetBeforeTake(PacketConn& pc, std::function<void()> hook);
  friend size_t detail::WaitingForRoom(const PacketConn& pc);
  friend bool detail::Stopping(const PacketConn& pc);
};

// The bytes of one stream connection that its owner reads and writes
// itself (a Unix socket served by a blocking reader): recorded as a TCP
// connection between `local` and `remote`, after the invented handshake.
// A connection without IP addresses (a Unix socket) is written between
// unspecified addresses, port 0.
class StreamCapture {
 public:
  [[nodiscard]] static common::Result<std::unique_ptr<StreamCapture>> Make(
      const std::string& prefix, bool server_side, const std::optional<boost::asio::ip::tcp::endpoint>& local,
      const std::optional<boost::asio::ip::tcp::endpoint>& remote);
  ~StreamCapture();
  StreamCapture(const StreamCapture&) = delete;
  StreamCapture& operator=(const StreamCapture&) = delete;

  // Bytes received from the peer, and sent to it (wait while the queue is
  // full).
  void Received(common::ByteView data);
  void Sent(common::ByteView data);
  // As PacketConn::Close.
  void Close();

 private:
  explicit StreamCapture(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}
  std::shared_ptr<Capture> capture_;
};

// A UDP socket's receive and send, recorded into `capture` when it is not
// null; the socket's results unchanged. The socket's own address in the
// record is the one it had when the operation began (the socket may be
// closed before the coroutine resumes), or, for a send from a socket that
// was not bound yet, the one the send gave it.
common::Task<std::tuple<netconn::error_code, size_t>> ReceiveFrom(boost::asio::ip::udp::socket& socket,
                                                                  boost::asio::mutable_buffer buffer,
                                                                  boost::asio::ip::udp::endpoint& from,
                                                                  PacketConn* capture);
common::Task<std::tuple<netconn::error_code, size_t>> SendTo(boost::asio::ip::udp::socket& socket,
                                                             boost::asio::const_buffer buffer,
                                                             const boost::asio::ip::udp::endpoint& to,
                                                             PacketConn* capture);

}  // namespace velm::packetdumper
