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
//     (`DialTCP`); TLS (netconn::TLSConn) and HTTP sit on top of it.
//   - `Listener`: wraps a listener; a capture that cannot start fails that
//     connection only.
//   - `InstallKeyLog` / `AttachKeyLog`: the TLS secrets of a connection.
//   - `PacketConn`: a UDP socket's datagrams.
//
// Each capture has one writer thread, the only user of its file; the
// connection hands it events through a queue of 64 entries and waits while
// the queue is full, so a slow disk slows the connection rather than losing
// frames. Errors while writing later frames are ignored.
#pragma once

#include <openssl/types.h>

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <tuple>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "internal/netconn/conn.hpp"

namespace velm::packetdumper {

class Capture;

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
  // Writes what is queued and closes the file. Idempotent.
  void Close();

 private:
  explicit PacketConn(std::shared_ptr<Capture> capture) : capture_(std::move(capture)) {}
  std::shared_ptr<Capture> capture_;
};

// A UDP socket's receive and send, recorded into `capture` when it is not
// null; the socket's results unchanged.
common::Task<std::tuple<netconn::error_code, size_t>> ReceiveFrom(boost::asio::ip::udp::socket& socket,
                                                                  boost::asio::mutable_buffer buffer,
                                                                  boost::asio::ip::udp::endpoint& from,
                                                                  PacketConn* capture);
common::Task<std::tuple<netconn::error_code, size_t>> SendTo(boost::asio::ip::udp::socket& socket,
                                                             boost::asio::const_buffer buffer,
                                                             const boost::asio::ip::udp::endpoint& to,
                                                             PacketConn* capture);

}  // namespace velm::packetdumper
