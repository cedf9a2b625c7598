// A byte-stream connection as one type, whatever carries it: a TCP or Unix
// socket, wrapped by a packet capture, a PROXY header reader or TLS.
//
// Servers and clients that stack such layers at run time (the HTTP server
// helper: TCP or Unix, captured or not, TLS or not) hold a
// `std::unique_ptr<Conn>` and instantiate their protocol code (Beast, an
// HTTP/2 session) once, on `Conn&`, which is an Asio stream:
//
//   std::unique_ptr<netconn::Conn> c = netconn::FromTCP(std::move(socket));
//   c = std::make_unique<tls::Conn>(std::move(c), ctx, tls::Conn::Server);
//   co_await http::async_read(*c, buffer, request, asio::use_awaitable);
//
// Operations keep the completion handler's executor and cancellation slot,
// so a wait raced against a timer (`||` of Asio's awaitable operators)
// cancels the read or write underneath. A read takes the first non-empty
// buffer of its sequence; a write gathers its sequence into one call.
//
// One read and one write may be pending at a time, from the connection's
// own strand.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velm::netconn {

namespace asio = boost::asio;
using boost::system::error_code;
using IOHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
using WaitHandler = asio::any_completion_handler<void(error_code)>;
using Endpoint = asio::ip::tcp::endpoint;

class Conn {
 public:
  virtual ~Conn() = default;

  // Prepares an accepted connection before anything else uses it (a PROXY
  // header is read here); its owner awaits it first, in the connection's
  // own task. A failure ends the connection.
  virtual common::Task<common::Status> Start() { co_return common::Ok(); }

  virtual asio::any_io_executor GetExecutor() = 0;
  virtual void AsyncReadSome(asio::mutable_buffer buffer, IOHandler handler) = 0;
  virtual void AsyncWriteSome(std::vector<asio::const_buffer> buffers, IOHandler handler) = 0;
  // Writes what the socket takes at once, without waiting, and returns how
  // many bytes that was: 0 when it takes nothing now, on failure (the next
  // write reports it) and for layers, which write only through
  // AsyncWriteSome (the default). Not while a write is pending.
  [[nodiscard]] virtual std::size_t TryWrite(std::span<const common::ByteView> /*buffers*/) { return 0; }
  // Whether AsyncWaitReadable works: on a socket's own connection only
  // (a layer may hold bytes of its own that the socket no longer shows).
  [[nodiscard]] virtual bool CanWaitReadable() const { return false; }
  // Completes once a read would not wait (bytes, the peer's end or an
  // error are there), taking nothing; a Close ends it with
  // operation_aborted. Elsewhere than where CanWaitReadable it fails with
  // operation_not_supported. Not while a read is pending.
  virtual void AsyncWaitReadable(WaitHandler handler) {
    asio::post(GetExecutor(),
               [h = std::move(handler)]() mutable { std::move(h)(asio::error::operation_not_supported); });
  }

  // The addresses of a TCP connection (after any PROXY header); none for a
  // Unix socket.
  [[nodiscard]] virtual std::optional<Endpoint> LocalAddr() const = 0;
  [[nodiscard]] virtual std::optional<Endpoint> RemoteAddr() const = 0;

  // Ends sending (a TCP FIN) after what was written; errors are ignored.
  virtual void ShutdownSend() = 0;
  // Closes the connection: pending operations end with operation_aborted.
  // Idempotent.
  virtual void Close() = 0;

  // The Asio stream interface.
  using executor_type = asio::any_io_executor;
  executor_type get_executor() { return GetExecutor(); }
  using lowest_layer_type = Conn;
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <typename MutableBufferSequence, typename Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { AsyncReadSome(b, std::move(handler)); }, token, first);
  }

  template <typename Token>
  auto async_wait_readable(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) { AsyncWaitReadable(std::move(handler)); }, token);
  }

  template <typename ConstBufferSequence, typename Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    std::vector<asio::const_buffer> all;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      if (b.size() > 0) all.push_back(b);
    }
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, std::vector<asio::const_buffer> b) { AsyncWriteSome(std::move(b), std::move(handler)); },
        token, std::move(all));
  }
};

// The connection of a socket; the socket is moved in.
[[nodiscard]] std::unique_ptr<Conn> FromTCP(asio::ip::tcp::socket socket);
[[nodiscard]] std::unique_ptr<Conn> FromUnix(asio::local::stream_protocol::socket socket);

// "ip:port", with an IPv6 address in brackets.
[[nodiscard]] std::string EndpointString(const Endpoint& e);

// A connection that hands its calls to another one; layers derive from it
// and override what they change.
class Layer : public Conn {
 public:
  explicit Layer(std::unique_ptr<Conn> next) : next_(std::move(next)) {}

  common::Task<common::Status> Start() override { co_return co_await next_->Start(); }
  asio::any_io_executor GetExecutor() override { return next_->GetExecutor(); }
  void AsyncReadSome(asio::mutable_buffer buffer, IOHandler handler) override {
    next_->AsyncReadSome(buffer, std::move(handler));
  }
  void AsyncWriteSome(std::vector<asio::const_buffer> buffers, IOHandler handler) override {
    next_->AsyncWriteSome(std::move(buffers), std::move(handler));
  }
  [[nodiscard]] std::optional<Endpoint> LocalAddr() const override { return next_->LocalAddr(); }
  [[nodiscard]] std::optional<Endpoint> RemoteAddr() const override { return next_->RemoteAddr(); }
  void ShutdownSend() override { next_->ShutdownSend(); }
  void Close() override { next_->Close(); }

  Conn& Next() { return *next_; }

 protected:
  std::unique_ptr<Conn> next_;
};

// Where connections come from: a listening socket, possibly wrapped.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection. Fails with the socket's error (operation_aborted
  // once closed).
  virtual common::Task<common::Result<std::unique_ptr<Conn>>> Accept() = 0;
  // Closes the listening socket; a pending Accept ends. Idempotent.
  virtual void Close() = 0;
  // The listening address (TCP), or none for a Unix socket.
  [[nodiscard]] virtual std::optional<Endpoint> Addr() const = 0;
};

// Listens on "tcp", "tcp4" or "tcp6" and "host:port" (an empty host is
// every address; "tcp4" makes it 0.0.0.0, IPv4 only). A host name is
// looked up and its first address taken.
[[nodiscard]] common::Result<std::unique_ptr<Listener>> ListenTCP(asio::any_io_executor ex, std::string_view network,
                                                                  std::string_view address);
// Listens on a Unix socket at the path (a file there must not exist).
[[nodiscard]] common::Result<std::unique_ptr<Listener>> ListenUnix(asio::any_io_executor ex, std::string_view path);

// A listener that hands its calls to another one.
class ListenerLayer : public Listener {
 public:
  explicit ListenerLayer(std::unique_ptr<Listener> next) : next_(std::move(next)) {}
  common::Task<common::Result<std::unique_ptr<Conn>>> Accept() override { co_return co_await next_->Accept(); }
  void Close() override { next_->Close(); }
  [[nodiscard]] std::optional<Endpoint> Addr() const override { return next_->Addr(); }

 protected:
  std::unique_ptr<Listener> next_;
};

}  // namespace velm::netconn
