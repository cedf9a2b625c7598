// Stream sockets of the RTSP library: the connections that a listener
// accepts (or a client dials) and the listeners themselves.
//
// `NetConn` is one byte stream, a TCP socket or anything that wraps one (a
// TLS session, a packet capture, a connection that read a PROXY header); a
// `Listener` hands them out. The library's server opens its listener through
// a `ListenFunc`, so that the embedding program can put such wrappers in
// between; `ListenTCP` is the plain one, `WrapTLS` turns any listener into a
// TLS listener:
//
//   auto ln = conn::ListenTCP(ex)("tcp4", "0.0.0.0:8554");
//   if (!ln) ...
//   auto tls = conn::WrapTLS(std::move(*ln), ssl_context);
//   auto nc = co_await tls->Accept();     // a TLS connection, handshake pending
//
// A connection is used from one strand: at most one read and one write may
// be pending at a time, and Close (which ends both) runs on that strand too.
// Expected endings come back as values: ErrEOF when the peer closed,
// ErrClosed after Close.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"

namespace boost::asio::ssl {
class context;
}

namespace rivelka::conn {

using TCPEndpoint = boost::asio::ip::tcp::endpoint;

// An operation on a connection or listener that was closed by its owner.
inline constexpr common::ErrorKind ErrClosed{"use of closed network connection"};
// An accept failure that passes (no file descriptors or buffers left, a
// connection aborted before it was taken): the listener is still good.
inline constexpr common::ErrorKind ErrAcceptTemporary{"temporary accept error"};

class NetConn {
 public:
  virtual ~NetConn() = default;

  // Reads at least one byte into buf (which is not empty); ErrEOF when the
  // peer closed the stream.
  [[nodiscard]] virtual common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) = 0;
  // The same read without a task: `done` gets ReadSome's outcome on `ex`
  // (never from within the call). The buffer, the connection and `done`'s
  // captures must outlive the read. The default runs ReadSome in a task of
  // its own; sockets read directly.
  virtual void StartRead(const common::Strand& ex, std::span<uint8_t> buf,
                         std::function<void(common::Result<size_t>)> done);
  // Writes every byte of every buffer, in order, or fails.
  [[nodiscard]] virtual common::Task<common::Status> Write(std::span<const common::ByteView> bufs) = 0;
  // The same write without a task: `done` gets Write's outcome on `ex`
  // (never from within the call). The buffers, the connection and `done`'s
  // captures must outlive the write. The default runs Write in a task of its
  // own; sockets write directly.
  virtual void StartWrite(const common::Strand& ex, std::span<const common::ByteView> bufs,
                          std::function<void(common::Status)> done);
  // Writes what the stream takes at once, without waiting, and returns how
  // many bytes that was; 0 when it takes nothing now, when it failed (the
  // next write reports why) or when the stream cannot write that way (the
  // default). Never while another write is in flight.
  [[nodiscard]] virtual size_t TryWrite(std::span<const common::ByteView> /*bufs*/) { return 0; }
  // Ends the pending read and write; later ones fail with ErrClosed.
  // Idempotent.
  virtual void Close() = 0;
  [[nodiscard]] virtual TCPEndpoint RemoteAddr() const = 0;
  [[nodiscard]] virtual TCPEndpoint LocalAddr() const = 0;
  // A wrapper needed only at the start of a stream (one that looks at its
  // first bytes) returns, once done, the connection it wraps, to be used in
  // its place from then on; the wrapper is then discarded. Null while it is
  // still needed, and always for connections that are not such wrappers.
  // Asked between operations (no read or write pending), on the strand.
  [[nodiscard]] virtual std::unique_ptr<NetConn> Unwrap() { return nullptr; }
};

class Listener {
 public:
  virtual ~Listener() = default;

  // The next connection. Fails with ErrClosed once the listener is closed,
  // with an error of kind ErrAcceptTemporary for a failure that passes, or
  // with any other error when the listener is no longer usable. One accept
  // at a time.
  [[nodiscard]] virtual common::Task<common::Result<std::unique_ptr<NetConn>>> Accept() = 0;
  // Ends a pending Accept. Idempotent; called on the strand that accepts.
  virtual void Close() = 0;
  [[nodiscard]] virtual TCPEndpoint Addr() const = 0;
};

// Opens a stream listener for `network` "tcp" or "tcp4" (IPv4 only) on
// `address` ("host:port"; an empty host is every address).
using ListenFunc =
    std::function<common::Result<std::unique_ptr<Listener>>(std::string_view network, std::string_view address)>;

// Opens a TLS listener with the given server configuration.
using TLSListenFunc = std::function<common::Result<std::unique_ptr<Listener>>(
    std::string_view network, std::string_view address, std::shared_ptr<boost::asio::ssl::context> config)>;

// The plain listen function: Asio TCP acceptors on `ex`. Fails with "listen
// <network> <address>: <reason>".
[[nodiscard]] ListenFunc ListenTCP(boost::asio::any_io_executor ex);

// A connection over an accepted (or connected) TCP socket.
[[nodiscard]] std::unique_ptr<NetConn> NewTCPConn(boost::asio::ip::tcp::socket socket);

// A listener whose connections speak TLS as servers over the connections of
// `inner`; the handshake runs on a connection's first read (or write). `ex`
// carries the TLS layer's own timers (any executor of the I/O context).
[[nodiscard]] std::unique_ptr<Listener> WrapTLS(std::unique_ptr<Listener> inner, boost::asio::any_io_executor ex,
                                                std::shared_ptr<boost::asio::ssl::context> config);

// A TLS session over `inner`, as server or as client (then with the server
// name for SNI, which may be empty). The handshake runs on the first read or
// write; a failed handshake fails that operation and every later one.
[[nodiscard]] std::unique_ptr<NetConn> NewTLSConn(std::unique_ptr<NetConn> inner, boost::asio::any_io_executor ex,
                                                  std::shared_ptr<boost::asio::ssl::context> config, bool server,
                                                  std::string_view server_name = {});

// The network name for listening on an address: "tcp" or "udp", with "4"
// appended when the host part of the address is exactly "0.0.0.0", so that
// this address means IPv4 only. An address that cannot be split keeps the
// plain name.
[[nodiscard]] std::string RestrictNetwork(std::string_view network, std::string_view address);

// Splits "host:port" and "[host]:port" (Go's net.SplitHostPort). Fails with
// "address %s: missing port in address", "address %s: too many colons in
// address" or "address %s: missing ']' in address".
[[nodiscard]] common::Status SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace rivelka::conn
