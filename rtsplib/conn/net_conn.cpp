/*
 * Carries RTSP byte streams over TCP sockets, plain or under TLS, and opens the listeners that
 * accept them. ListenTCP binds an acceptor, whose Accept wraps each socket in a TCPConn;
 * TLSListener puts a TLSConn around whatever its inner listener accepts. Under TLS, a read or
 * write first passes the handshake, then goes through Asio's TLS stream to NetConnStream, which
 * turns Asio's operations back into NetConn calls. Errors travel the other way as Asio codes, with
 * the original kept aside for TLSConn to return. The closed flags have no lock and rely on each
 * object being used from one strand.
 */
#include "rtsplib/conn/net_conn.hpp"

#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "common/format.hpp"
#include "common/sync.hpp"
#include "platform/socket_send.hpp"
#include "rtsplib/conn/tcp_stream_driver.hpp"

namespace rivelka::conn {
namespace {

// The task keeps a copy of the span, not of the array of views behind it, so that array must live
// until done runs, as must the bytes and c.
common::Task<void> RunWrite(NetConn* c, std::span<const common::ByteView> bufs,
                            std::function<void(common::Status)> done) {
  // Not within StartWrite, even when the write completes at once.
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
  auto ok = co_await c->Write(bufs);
  done(std::move(ok));
}

common::Task<void> RunRead(NetConn* c, std::span<uint8_t> buf, std::function<void(common::Result<size_t>)> done) {
  // Not within StartRead, even when the read fails at once.
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
  auto n = co_await c->ReadSome(buf);
  done(std::move(n));
}

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

// Drops empty views: lengths 3, 0 and 5 give two buffers of 8 bytes in total. The result points
// into the caller's bytes and owns none of them.
std::vector<asio::const_buffer> Buffers(std::span<const common::ByteView> bufs) {
  std::vector<asio::const_buffer> out;
  out.reserve(bufs.size());
  for (const auto& b : bufs) {
    if (!b.empty()) out.emplace_back(b.data(), b.size());
  }
  return out;
}

// A TCP socket.
class TCPConn final : public NetConn {
 public:
  explicit TCPConn(tcp::socket s) : s_(std::move(s)) {
    // The addresses are taken now because a closed socket can no longer tell them. On an error,
    // such as a peer that has already gone, the endpoint stays a default one and the connection is
    // still built.
    error_code ec;
    remote_ = s_.remote_endpoint(ec);
    local_ = s_.local_endpoint(ec);
  }

  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed_) co_return common::Fail(ErrClosed);
    // as_tuple makes a failure arrive as a value in ec; with plain use_awaitable it would be
    // thrown.
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return common::Fail(Map(ec));
    co_return n;
  }

  void StartRead(const common::Strand& ex, std::span<uint8_t> buf,
                 std::function<void(common::Result<size_t>)> done) override {
    if (closed_) {
      // Posted, not called, because done must not run while the caller is still inside StartRead.
      asio::post(ex, [done = std::move(done)] { done(common::Fail(ErrClosed)); });
      return;
    }
    s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                       asio::bind_executor(ex, [this, done = std::move(done)](const error_code& ec, size_t n) {
                         if (ec) {
                           done(common::Fail(Map(ec)));
                         } else {
                           done(n);
                         }
                       }));
  }

  common::Task<common::Status> Write(std::span<const common::ByteView> bufs) override {
    if (closed_) co_return common::Fail(ErrClosed);
    // async_write repeats partial sends until all bytes are out, so n carries no news on success.
    // It copies the buffer list but not the bytes, which stay the caller's.
    auto [ec, n] = co_await asio::async_write(s_, Buffers(bufs), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return common::Fail(Map(ec));
    co_return common::Ok();
  }

  void StartWrite(const common::Strand& ex, std::span<const common::ByteView> bufs,
                  std::function<void(common::Status)> done) override {
    // One out_ serves each StartWrite, which relies on the rule that a single write is pending at
    // a time.
    StartGatheredWrite(s_, closed_, out_, ex, bufs, std::move(done));
  }

  size_t TryWrite(std::span<const common::ByteView> bufs) override {
    if (closed_) return 0;
    // This goes to the descriptor directly, past Asio. With an asynchronous write half done, these
    // bytes could land in the middle of its data.
    return velm::platform::SendNoWait(s_.native_handle(), bufs);
  }

  void Close() override {
    if (closed_) return;
    // Set before the socket is closed, so that operations ended by the close find it when they
    // complete and map their error with it.
    closed_ = true;
    error_code ec;
    // Both errors are dropped: shutdown fails on a socket the peer has already disconnected, and
    // it must still be closed.
    s_.shutdown(tcp::socket::shutdown_both, ec);
    s_.close(ec);
  }

  TCPEndpoint RemoteAddr() const override { return remote_; }
  TCPEndpoint LocalAddr() const override { return local_; }

 private:
  // Reads closed_ when the operation completes, not when it started, so a Close during the wait is
  // taken into account.
  common::Error Map(const error_code& ec) const { return MapStreamError(ec, closed_); }

  tcp::socket s_;
  TCPEndpoint remote_;
  TCPEndpoint local_;
  bool closed_ = false;
  std::vector<asio::const_buffer> out_;  // the buffers of StartWrite's write
};

bool TemporaryAcceptError(const error_code& ec) {
  // Error values have meaning only within their category; the same number from another category
  // must not be taken for an errno.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ECONNABORTED:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
      return true;
    // Anything else, EBADF for example, is reported by Accept without the temporary kind, which
    // tells the caller that the listener is no longer usable.
    default:
      return false;
  }
}

class TCPListener final : public Listener {
 public:
  explicit TCPListener(tcp::acceptor a) : a_(std::move(a)) {
    error_code ec;
    // Read after the bind, so when port 0 was asked for this holds the port the system chose. It
    // also stays available after Close.
    addr_ = a_.local_endpoint(ec);
  }

  common::Task<common::Result<std::unique_ptr<NetConn>>> Accept() override {
    if (closed_) co_return common::Fail(ErrClosed);
    auto [ec, sock] = co_await a_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Checked again because Close may have run during the wait; the aborted accept would
      // otherwise look like a broken listener.
      if (closed_) co_return common::Fail(ErrClosed);
      auto text = common::Sprintf("accept tcp %s: %s", Text(addr_), ec.message());
      // Both failures carry the same text; the error kind alone lets a caller tell whether to go
      // on accepting.
      if (TemporaryAcceptError(ec)) co_return common::Fail(common::Error(ErrAcceptTemporary, text));
      co_return common::Fail(text);
    }
    // Turns off Nagle's algorithm so that small messages are not held back to be merged. A failure
    // here is ignored and the connection handed out all the same.
    sock.set_option(tcp::no_delay(true), ec);
    co_return NewTCPConn(std::move(sock));
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    error_code ec;
    a_.close(ec);
  }

  TCPEndpoint Addr() const override { return addr_; }

 private:
  static std::string Text(const TCPEndpoint& ep) {
    // IPv6 addresses contain colons, so brackets set off the port: "[::1]:8554".
    if (ep.address().is_v6()) return common::Sprintf("[%s]:%d", ep.address().to_string(), ep.port());
    return common::Sprintf("%s:%d", ep.address().to_string(), ep.port());
  }

  tcp::acceptor a_;
  TCPEndpoint addr_;
  bool closed_ = false;
};

// The byte stream under a TLS session: an Asio stream over a NetConn, so that
// Asio's TLS layer can run over any connection (wrapped ones included).
class NetConnStream {
 public:
  using executor_type = asio::any_io_executor;

  // `ex` is the executor of the TLS layer's own timers; every operation
  // runs on the executor of its caller.
  NetConnStream(std::unique_ptr<NetConn> nc, executor_type ex) : nc_(std::move(nc)), ex_(std::move(ex)) {}

  using lowest_layer_type = NetConnStream;
  // Asio's TLS stream asks its next layer for a lowest layer; the chain ends here, since a NetConn
  // need not have a socket to show.
  lowest_layer_type& lowest_layer() noexcept { return *this; }
  const lowest_layer_type& lowest_layer() const noexcept { return *this; }
  executor_type get_executor() noexcept { return ex_; }
  NetConn& Inner() noexcept { return *nc_; }
  // The error behind the last failure reported to the TLS layer.
  const std::optional<common::Error>& LastError() const noexcept { return last_error_; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    // Takes just the first buffer of the sequence. That is allowed for a read that may return less
    // than asked for.
    const asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, asio::mutable_buffer b) {
          Run(ReadOnce(b), std::move(handler));
        },
        token, b);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // As in the read, one buffer per call; the returned count tells the caller what is left to
    // write.
    const asio::const_buffer b = *asio::buffer_sequence_begin(buffers);
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, asio::const_buffer b) {
          Run(WriteOnce(b), std::move(handler));
        },
        token, b);
  }

 private:
  using Outcome = std::pair<error_code, size_t>;

  template <typename Handler>
  void Run(common::Task<Outcome> op, Handler handler) {
    // Fetched before the handler is moved into the completion below. ex_ is the fallback for a
    // handler that has no executor of its own.
    const asio::any_io_executor ex = asio::get_associated_executor(handler, ex_);
    asio::co_spawn(ex, std::move(op),
                   asio::bind_executor(ex, [handler = std::move(handler)](std::exception_ptr e, Outcome r) mutable {
                     // After an exception r is a default Outcome, which would read as success with
                     // 0 bytes, so it is replaced by an error.
                     if (e) r = {asio::error::operation_aborted, 0};
                     std::move(handler)(r.first, r.second);
                   }));
  }

  common::Task<Outcome> ReadOnce(asio::mutable_buffer b) {
    // ReadSome requires a non-empty buffer, so an empty one is answered here.
    if (b.size() == 0) co_return Outcome{error_code(), 0};
    auto n = co_await nc_->ReadSome({static_cast<uint8_t*>(b.data()), b.size()});
    if (!n) co_return Outcome{Map(n.error()), 0};
    co_return Outcome{error_code(), *n};
  }

  common::Task<Outcome> WriteOnce(asio::const_buffer b) {
    // v lives in the task's frame, so the one-element span made from it stays valid while Write is
    // awaited.
    const common::ByteView v(static_cast<const uint8_t*>(b.data()), b.size());
    auto ok = co_await nc_->Write(std::span<const common::ByteView>(&v, 1));
    if (!ok) co_return Outcome{Map(ok.error()), 0};
    // NetConn's Write sends everything or fails, so success means the full size.
    co_return Outcome{error_code(), b.size()};
  }

  error_code Map(const common::Error& e) {
    // The end of the stream returns before last_error_ is set, because the eof code already says
    // all there is to know. Other errors lose their text in the code returned, so they are
    // recorded for TLSConn's Map.
    if (e.Is(common::ErrEOF)) return asio::error::eof;
    last_error_ = e;
    if (e.Is(ErrClosed)) return asio::error::operation_aborted;
    return asio::error::connection_reset;
  }

  std::unique_ptr<NetConn> nc_;
  executor_type ex_;
  std::optional<common::Error> last_error_;
};

// StartRead, StartWrite and TryWrite are inherited: the first two run ReadSome and Write in tasks,
// and TryWrite takes nothing, so no byte gets past the session.
class TLSConn final : public NetConn {
 public:
  TLSConn(std::unique_ptr<NetConn> inner, asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> config,
          bool server, std::string_view server_name)
      : config_(std::move(config)),
        s_(NetConnStream(std::move(inner), std::move(ex)), *config_),
        server_(server),
        remote_(s_.next_layer().Inner().RemoteAddr()),
        local_(s_.next_layer().Inner().LocalAddr()) {
    if (!server && !server_name.empty()) {
      // OpenSSL expects a zero-terminated name, which a string_view does not promise, hence the
      // copy.
      const std::string name(server_name);
      SSL_set_tlsext_host_name(s_.native_handle(), name.c_str());
    }
  }

  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (auto ok = co_await Handshake(); !ok) co_return common::Fail(ok.error());
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return common::Fail(Map(ec));
    co_return n;
  }

  common::Task<common::Status> Write(std::span<const common::ByteView> bufs) override {
    if (auto ok = co_await Handshake(); !ok) co_return common::Fail(ok.error());
    // One TLS record run for the whole gathered write.
    common::Bytes joined;
    asio::const_buffer out;
    // A single buffer is passed on without copying. Several, say 12 and 1200 bytes, are joined
    // into 1212; joined must then live until the write has ended.
    if (bufs.size() == 1) {
      out = asio::const_buffer(bufs[0].data(), bufs[0].size());
    } else {
      for (const auto& b : bufs) joined.insert(joined.end(), b.begin(), b.end());
      out = asio::const_buffer(joined.data(), joined.size());
    }
    auto [ec, n] = co_await asio::async_write(s_, out, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return common::Fail(Map(ec));
    co_return common::Ok();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // Ending the inner connection makes pending TLS operations fail; as closed_ is already set,
    // Map reports them as ErrClosed.
    s_.next_layer().Inner().Close();
  }

  TCPEndpoint RemoteAddr() const override { return remote_; }
  TCPEndpoint LocalAddr() const override { return local_; }

 private:
  // Runs the handshake once; an operation that comes while it runs waits
  // for it.
  common::Task<common::Status> Handshake() {
    if (closed_) co_return common::Fail(ErrClosed);
    if (handshake_done_.IsSet()) {
      if (handshake_error_) co_return common::Fail(*handshake_error_);
      co_return common::Ok();
    }
    // A read and a write may both arrive before the session is up. The first runs the handshake
    // and the second waits. Nothing suspends between this test and the assignment below, so on one
    // strand two handshakes cannot start.
    if (handshaking_) {
      co_await handshake_done_.Wait();
      if (handshake_error_) co_return common::Fail(*handshake_error_);
      co_return common::Ok();
    }
    handshaking_ = true;
    auto [ec] = co_await s_.async_handshake(server_ ? asio::ssl::stream_base::server : asio::ssl::stream_base::client,
                                            asio::as_tuple(asio::use_awaitable));
    // Kept for good, so later operations fail with the same error. It must be stored before Set,
    // because the waiting operation looks at it once woken.
    if (ec) handshake_error_ = Map(ec);
    handshake_done_.Set();
    if (handshake_error_) co_return common::Fail(*handshake_error_);
    co_return common::Ok();
  }

  common::Error Map(const error_code& ec) const {
    // The order matters: after Close any code means ErrClosed, even an eof. A stream cut off
    // without a TLS closing message counts as ErrEOF, like an orderly end.
    if (closed_) return ErrClosed;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return common::ErrEOF;
    if (const auto& inner = s_.next_layer().LastError(); inner && ec.category() != asio::error::get_ssl_category()) {
      return *inner;
    }
    return common::Error(common::Sprintf("tls: %s", ec.message()));
  }

  // Declared before s_, which is built from *config_; members are destroyed in reverse, so the
  // context is also released after the stream.
  std::shared_ptr<asio::ssl::context> config_;
  asio::ssl::stream<NetConnStream> s_;
  bool server_;
  TCPEndpoint remote_;
  TCPEndpoint local_;
  bool closed_ = false;
  bool handshaking_ = false;
  common::Signal handshake_done_;
  std::optional<common::Error> handshake_error_;
};

class TLSListener final : public Listener {
 public:
  TLSListener(std::unique_ptr<Listener> inner, asio::any_io_executor ex, std::shared_ptr<asio::ssl::context> config)
      : inner_(std::move(inner)), ex_(std::move(ex)), config_(std::move(config)) {}

  common::Task<common::Result<std::unique_ptr<NetConn>>> Accept() override {
    auto nc = co_await inner_->Accept();
    // Passed on unchanged, so ErrClosed and ErrAcceptTemporary keep their kinds. The handshake is
    // not run here, so a slow client does not hold up the next accept.
    if (!nc) co_return common::Fail(nc.error());
    co_return NewTLSConn(std::move(*nc), ex_, config_, true);
  }
  void Close() override { inner_->Close(); }
  TCPEndpoint Addr() const override { return inner_->Addr(); }

 private:
  std::unique_ptr<Listener> inner_;
  asio::any_io_executor ex_;
  std::shared_ptr<asio::ssl::context> config_;
};

}  // namespace

// host and port are assigned only on success. The port text is not checked, and either part may be
// empty: ":8554" gives "" and "8554".
common::Status SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (address.starts_with("[")) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return common::Fail(common::Sprintf("address %s: missing ']' in address", address));
    }
    const std::string_view rest = address.substr(close + 1);
    if (!rest.starts_with(":")) return common::Fail(common::Sprintf("address %s: missing port in address", address));
    // For "[::1]:8554" the bracket closes at index 4, so the three characters from index 1, "::1",
    // are the host.
    host = std::string(address.substr(1, close - 1));
    port = std::string(rest.substr(1));
    return common::Ok();
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return common::Fail(common::Sprintf("address %s: missing port in address", address));
  }
  // Refuses a bare IPv6 address: in "::1:8554" the part before the last colon is "::1", and where
  // the host ends would be a guess.
  if (address.substr(0, colon).find(':') != std::string_view::npos) {
    return common::Fail(common::Sprintf("address %s: too many colons in address", address));
  }
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  return common::Ok();
}

std::string RestrictNetwork(std::string_view network, std::string_view address) {
  std::string host;
  std::string port;
  if (SplitHostPort(address, host, port) && host == "0.0.0.0") return std::string(network) + "4";
  return std::string(network);
}

ListenFunc ListenTCP(asio::any_io_executor ex) {
  return [ex](std::string_view network, std::string_view address) -> common::Result<std::unique_ptr<Listener>> {
    auto fail = [&](std::string_view reason) {
      return common::Fail(common::Sprintf("listen %s %s: %s", network, address, reason));
    };
    if (network != "tcp" && network != "tcp4") return fail("unknown network");
    std::string host;
    std::string port_text;
    if (auto ok = SplitHostPort(address, host, port_text); !ok) return common::Fail(ok.error());
    unsigned port = 0;
    const auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole text must be a number: "8554x" stops early, an empty text fails, and 70000 parses
    // but exceeds the range. Port 0 passes and lets the system choose.
    if (perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
      return fail("invalid port");
    }

    std::vector<asio::ip::address> candidates;
    error_code ec;
    if (host.empty()) {
      // IPv6 comes first because its socket, with v6_only off, takes IPv4 connections too; the
      // IPv4 address is the fallback where IPv6 cannot be opened.
      if (network == "tcp") candidates.emplace_back(asio::ip::address_v6::any());
      candidates.emplace_back(asio::ip::address_v4::any());
    } else if (auto ip = asio::ip::make_address(host, ec); !ec) {
      candidates.push_back(ip);
    } else {
      // The resolver needs a context to be built, but this one never runs: resolve is synchronous
      // and blocks the calling thread until the lookup ends.
      asio::io_context resolver_context;
      tcp::resolver resolver(resolver_context);
      auto results = resolver.resolve(host, port_text, ec);
      if (ec) return fail(ec.message());
      for (const auto& r : results) candidates.push_back(r.endpoint().address());
    }
    // Stays as the reason when each candidate is skipped, as for "tcp4" with "[::1]:8554".
    std::string last = "no suitable address";
    for (const auto& ip : candidates) {
      if (network == "tcp4" && !ip.is_v4()) continue;
      tcp::acceptor a(ex);
      const tcp::endpoint ep(ip, static_cast<uint16_t>(port));
      a.open(ep.protocol(), ec);
      // Must come before bind. From here each step runs only if the one before succeeded, so ec
      // keeps the first failure.
      if (!ec && ip.is_v6() && ip.is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
      // Lets a restarted server bind its port while connections of the previous run still linger
      // in TIME_WAIT.
      if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) a.bind(ep, ec);
      if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
      // The first address that works ends the search, so a name with several addresses is listened
      // on at just one of them.
      if (!ec) return std::unique_ptr<Listener>(std::make_unique<TCPListener>(std::move(a)));
      last = ec.message();
    }
    return fail(last);
  };
}

void NetConn::StartRead(const common::Strand& ex, std::span<uint8_t> buf,
                        std::function<void(common::Result<size_t>)> done) {
  // Detached: nobody awaits the task, so done is the sole report of the outcome, and the task does
  // not keep the connection alive.
  asio::co_spawn(ex, RunRead(this, buf, std::move(done)), asio::detached);
}

void NetConn::StartWrite(const common::Strand& ex, std::span<const common::ByteView> bufs,
                         std::function<void(common::Status)> done) {
  asio::co_spawn(ex, RunWrite(this, bufs, std::move(done)), asio::detached);
}

std::unique_ptr<NetConn> NewTCPConn(tcp::socket socket) { return std::make_unique<TCPConn>(std::move(socket)); }

std::unique_ptr<Listener> WrapTLS(std::unique_ptr<Listener> inner, asio::any_io_executor ex,
                                  std::shared_ptr<asio::ssl::context> config) {
  return std::make_unique<TLSListener>(std::move(inner), std::move(ex), std::move(config));
}

std::unique_ptr<NetConn> NewTLSConn(std::unique_ptr<NetConn> inner, asio::any_io_executor ex,
                                    std::shared_ptr<asio::ssl::context> config, bool server,
                                    std::string_view server_name) {
  return std::make_unique<TLSConn>(std::move(inner), std::move(ex), std::move(config), server, server_name);
}

}  // namespace rivelka::conn
