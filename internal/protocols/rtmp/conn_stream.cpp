/*
 * Adapts a connection to the RTMP library's stream interface and dials such streams for a client.
 * Reads and writes share one pattern: refuse if closed or late, mark the direction busy, arm its
 * watch, await the connection, then look at the timeout flag before the operation's own error. A
 * watch that expires closes the connection, which is what ends the pending operation. Connection,
 * timers and flags live in a shared state that coroutines and handlers hold, so they outlast the
 * stream. TLS replaces the connection inside that state, in Prepare for accepted streams and in
 * Start for dialled ones.
 */
#include "internal/protocols/rtmp/conn_stream.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/container/small_vector.hpp>

#include "internal/packetdumper/packetdumper.hpp"
#include "internal/tls/conn.hpp"
#include "rtmplib/netconn/tcp_stream.hpp"

namespace velm::protocols::rtmp {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
// Errors come back as values in the tuple instead of being thrown.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A timeout reported by the system becomes the same error as an expired deadline, so callers test
// for one value.
common::Error StreamError(const boost::system::error_code& ec) {
  return ec == asio::error::timed_out ? common::Error(marvoth::netconn::ErrTimeout)
                                      : marvoth::netconn::FromErrorCode(ec);
}

}  // namespace

ConnStream::ConnStream(std::unique_ptr<netconn::Conn> c, asio::any_io_executor strand)
    : state_(std::make_shared<State>(std::move(c), strand)), strand_(strand) {}

// A pending timer wait holds the shared state, so cancelling here releases the connection soon
// instead of at the deadline.
ConnStream::~ConnStream() {
  state_->read.timer.cancel();
  state_->write.timer.cancel();
}

void ConnStream::SetReadDeadline(std::optional<Clock::time_point> t) {
  state_->read.deadline = t;
  // An idle direction just stores the deadline; its next operation arms the watch.
  if (state_->read.busy) Arm(state_, &State::read);
}

void ConnStream::SetWriteDeadline(std::optional<Clock::time_point> t) {
  state_->write.deadline = t;
  if (state_->write.busy) Arm(state_, &State::write);
}

// Example: armed for second 10, the deadline moves to 15. Nothing is set now; the wake-up at 10
// finds time left and arms for 15. Had the deadline moved to 5 instead, the timer would be set
// again at once, since waking at 10 would be too late.
void ConnStream::Arm(const std::shared_ptr<State>& st, Watch State::*which) {
  Watch& w = (*st).*which;
  // The timeout flag is not reset, so a later deadline does not revive a direction that timed out.
  if (!w.deadline || w.timed_out) return;
  // A wake-up due no later than the deadline looks again then.
  if (w.armed_at && *w.armed_at <= *w.deadline) return;
  const Clock::time_point at = *w.deadline;
  w.armed_at = at;
  w.timer.expires_at(at);  // a later wake-up set before is cancelled
  w.timer.async_wait([st, which, at](boost::system::error_code ec) {
    Watch& w = (*st).*which;
    // Cancelling cannot recall a handler already queued with success, so the wake-up time is
    // compared as well.
    if (ec || w.armed_at != at) return;  // cancelled or replaced
    w.armed_at.reset();
    if (!w.busy || !w.deadline) return;
    if (Clock::now() < *w.deadline) {
      Arm(st, which);
      return;
    }
    // The flag goes up before the close, so the operation that fails because of it reports a
    // timeout rather than the close.
    w.timed_out = true;
    st->conn->Close();
  });
}

common::Task<common::Status> ConnStream::Prepare(asio::ssl::context* tls) {
  if (auto st = co_await state_->conn->Start(); !st) co_return st;
  if (tls == nullptr) co_return common::Ok();
  // The TLS layer takes over the old connection and then stands in its place; the raw pointer
  // keeps the typed access that the handshake needs.
  auto t = std::make_unique<tls::Conn>(std::move(state_->conn), *tls, tls::Conn::Server);
  auto* raw = t.get();
  state_->conn = std::move(t);
  auto op = raw->async_handshake(kTuple);
  std::optional<boost::system::error_code> failed;
  // The deadline is read once here, without the watch, so changing it later does not affect a
  // handshake under way.
  if (const auto deadline = state_->read.deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
    // A failed handshake also counts as finished, its error being in the tuple, so index 1 means
    // that the timer won.
    auto which = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
    if (which.index() == 1) co_return common::Fail(marvoth::netconn::ErrTimeout);
    auto [ec] = std::get<0>(which);
    if (ec) failed = ec;
  } else {
    auto [ec] = co_await std::move(op);
    if (ec) failed = ec;
  }
  if (failed) co_return common::Fail(common::Error("TLS handshake", marvoth::netconn::FromErrorCode(*failed)));
  co_return common::Ok();
}

// Records the settings without touching the connection; the handshake waits for Start, so this has
// to come first.
void ConnStream::UseClientTLS(std::shared_ptr<asio::ssl::context> tls, std::string server_name) {
  client_tls_ = std::move(tls);
  server_name_ = std::move(server_name);
  client_tls_pending_ = true;
}

common::Task<common::Status> ConnStream::Start() {
  if (!client_tls_pending_) co_return common::Ok();
  // Cleared before the handshake, so a second Start does not wrap the connection in TLS twice,
  // even after a failure.
  client_tls_pending_ = false;
  // Looked up before the connection is moved into the TLS layer.
  auto* capture = packetdumper::FindCapture(state_->conn.get());
  auto t = std::make_unique<tls::Conn>(std::move(state_->conn), *client_tls_, tls::Conn::Client);
  auto* raw = t.get();
  state_->conn = std::move(t);
  if (closed_) raw->Close();  // closed while it was being replaced
  SSL* ssl = raw->NativeHandle();
  boost::system::error_code ec;
  asio::ip::make_address(server_name_, ec);
  const bool literal = !ec;
  // Server Name Indication carries host names only (RFC 6066 section 3).
  if (!literal) SSL_set_tlsext_host_name(ssl, server_name_.c_str());
  // Attached before the handshake, because that is when the secrets to be logged arise.
  if (capture != nullptr) packetdumper::AttachKeyLog(ssl, capture);
  auto [hec] = co_await raw->async_handshake(kTuple);
  // Runs whether or not the handshake succeeded.
  if (capture != nullptr) capture->ReleaseHeld();
  if (hec) co_return common::Fail(marvoth::netconn::FromErrorCode(hec));
  co_return common::Ok();
}

common::Task<common::Result<size_t>> ConnStream::ReadSome(std::span<uint8_t> buf) {
  if (closed_) co_return common::Fail(common::ErrEOF);
  // This copy keeps the connection and the watch alive while suspended, even if the stream is
  // destroyed meanwhile.
  auto st = state_;
  Watch& w = st->read;
  if (w.timed_out || (w.deadline && Clock::now() >= *w.deadline)) co_return common::Fail(marvoth::netconn::ErrTimeout);
  w.busy = true;
  Arm(st, &State::read);
  auto [ec, n] = co_await st->conn->async_read_some(asio::buffer(buf.data(), buf.size()), kTuple);
  w.busy = false;
  // Tested before the error and the count: bytes that arrive as the watch expires are reported as
  // a timeout.
  if (w.timed_out) co_return common::Fail(marvoth::netconn::ErrTimeout);
  if (ec) co_return common::Fail(StreamError(ec));
  co_return n;
}

common::Task<common::Status> ConnStream::WaitReadable() {
  if (closed_) co_return common::Fail(common::ErrEOF);
  auto st = state_;
  // A connection that cannot wait this way counts as readable at once, which leaves the waiting to
  // the read that follows.
  if (!st->conn->CanWaitReadable()) co_return common::Ok();
  Watch& w = st->read;
  if (w.timed_out || (w.deadline && Clock::now() >= *w.deadline)) co_return common::Fail(marvoth::netconn::ErrTimeout);
  w.busy = true;
  Arm(st, &State::read);
  auto [ec] = co_await st->conn->async_wait_readable(kTuple);
  w.busy = false;
  if (w.timed_out) co_return common::Fail(marvoth::netconn::ErrTimeout);
  if (ec) co_return common::Fail(StreamError(ec));
  co_return common::Ok();
}

void ConnStream::StartWaitReadable(std::function<void(common::Status)> done) {
  // Early results are posted, so the callback does not run inside this call.
  const auto finish = [this](std::function<void(common::Status)> d, common::Status st) {
    asio::post(strand_, [d = std::move(d), st = std::move(st)] { d(st); });
  };
  if (closed_) return finish(std::move(done), common::Fail(common::ErrEOF));
  auto st = state_;
  if (!st->conn->CanWaitReadable()) return finish(std::move(done), common::Ok());
  Watch& w = st->read;
  if (w.timed_out || (w.deadline && Clock::now() >= *w.deadline)) {
    return finish(std::move(done), common::Fail(marvoth::netconn::ErrTimeout));
  }
  w.busy = true;
  Arm(st, &State::read);
  // Taken before the handler below moves the shared pointer out of its variable.
  auto* conn = st->conn.get();
  conn->AsyncWaitReadable(
      asio::bind_executor(strand_, [st = std::move(st), done = std::move(done)](const boost::system::error_code& ec) {
        Watch& w = st->read;
        w.busy = false;
        if (w.timed_out) return done(common::Fail(marvoth::netconn::ErrTimeout));
        if (ec) return done(common::Fail(StreamError(ec)));
        done(common::Ok());
      }));
}

common::Task<common::Status> ConnStream::WriteAll(std::span<const common::ByteView> bufs) {
  if (closed_) co_return common::Fail(common::ErrEOF);
  // Most writes hold a few frames: their buffers stay in the frame.
  boost::container::small_vector<asio::const_buffer, 16> b;
  b.reserve(bufs.size());
  for (const auto& v : bufs) {
    // Empty views are dropped: three views with one empty become two buffers.
    if (!v.empty()) b.emplace_back(v.data(), v.size());
  }
  // The write takes a view of them, which the frame keeps alive until it
  // completes, not a copy.
  const std::span<const asio::const_buffer> seq(b.data(), b.size());
  auto st = state_;
  Watch& w = st->write;
  if (w.deadline && Clock::now() >= *w.deadline) {
    // Begun past its deadline: the write still goes when the socket takes
    // it at once (it is started before the deadline's wait completes).
    asio::steady_timer expired(strand_, *w.deadline);
    // The write is the left operand and so starts first.
    auto which = co_await (asio::async_write(*st->conn, seq, kTuple) || expired.async_wait(kTuple));
    if (which.index() == 1) {
      // The abandoned write may have sent part of its bytes, so the connection is closed rather
      // than left in the middle of a message.
      w.timed_out = true;
      st->conn->Close();
      co_return common::Fail(marvoth::netconn::ErrTimeout);
    }
    auto [ec, n] = std::get<0>(which);
    (void)n;
    if (ec) co_return common::Fail(StreamError(ec));
    co_return common::Ok();
  }
  w.busy = true;
  Arm(st, &State::write);
  auto [ec, n] = co_await asio::async_write(*st->conn, seq, kTuple);
  (void)n;
  w.busy = false;
  if (w.timed_out) co_return common::Fail(marvoth::netconn::ErrTimeout);
  if (ec) co_return common::Fail(StreamError(ec));
  co_return common::Ok();
}

size_t ConnStream::TryWrite(std::span<const common::ByteView> bufs) {
  // A write that the socket takes at once is never late (as with WriteAll
  // begun past its deadline).
  const Watch& w = state_->write;
  // Bytes sent during a pending WriteAll could land in the middle of its data, so a busy direction
  // takes nothing.
  if (closed_ || w.busy || w.timed_out) return 0;
  return state_->conn->TryWrite(bufs);
}

void ConnStream::Close() {
  // The flag is set on the caller's thread, so new operations are refused even before the strand
  // runs the close.
  if (closed_.exchange(true)) return;
  asio::dispatch(strand_, [state = state_] {
    state->conn->Close();
    state->read.timer.cancel();
    state->write.timer.cancel();
  });
}

namespace {

// Verifies the system's roots and the server's name (an address literal
// against the certificate's addresses).
std::shared_ptr<asio::ssl::context> VerifyingContext(const std::string& host) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  ctx->set_verify_mode(asio::ssl::verify_peer);
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx->native_handle());
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // A wildcard must be the whole label: "*.example.com" can match, "w*.example.com" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  return ctx;
}

common::Task<common::Result<std::unique_ptr<ConnStream>>> DialStream(std::string address, std::string prefix) {
  // The dialling coroutine's executor becomes the stream's strand, so its deadlines run there too.
  const auto ex = co_await asio::this_coro::executor;
  auto socket = co_await marvoth::netconn::DialSocket(ex, std::move(address));
  if (!socket) co_return common::Fail(socket.error());
  auto captured = packetdumper::Dialled(netconn::FromTCP(std::move(*socket)), prefix);
  if (!captured) co_return common::Fail(captured.error());
  co_return std::make_unique<ConnStream>(std::move(*captured), ex);
}

}  // namespace

// Both dial functions hold copies of what they use, so changing the client's URL or TLS settings
// afterwards does not reach them.
void DialCaptured(marvoth::Client& client, const std::string& prefix) {
  client.DialContext = [prefix](std::string,
                                std::string address) -> common::Task<common::Result<std::unique_ptr<marvoth::netconn::Stream>>> {
    auto s = co_await DialStream(std::move(address), prefix);
    if (!s) co_return common::Fail(s.error());
    co_return std::unique_ptr<marvoth::netconn::Stream>(std::move(*s));
  };
  const std::string host = client.URL.Hostname();
  auto tls = client.TLSConfig ? client.TLSConfig : VerifyingContext(host);
  packetdumper::InstallKeyLog(tls->native_handle());
  // Returns a stream whose handshake has not run yet; Start performs it.
  client.DialTLSContext = [prefix, tls, host](std::string, std::string address)
      -> common::Task<common::Result<std::unique_ptr<marvoth::netconn::Stream>>> {
    auto s = co_await DialStream(std::move(address), prefix);
    if (!s) co_return common::Fail(s.error());
    (*s)->UseClientTLS(tls, host);
    co_return std::unique_ptr<marvoth::netconn::Stream>(std::move(*s));
  };
}

// "rtmp" and "source" give "rtmp_source_conn".
std::string CapturePrefix(const std::string& scheme, const std::string& role) { return scheme + "_" + role + "_conn"; }

}  // namespace velm::protocols::rtmp
