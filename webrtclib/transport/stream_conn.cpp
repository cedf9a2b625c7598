/*
 * Runs one TCP connection, plain or TLS, as two coroutines on the owner's strand: ReadLoop passes
 * what it reads to the owner's callback, and WriteLoop empties the queue that Write fills. Both
 * depend on closed_, which Shut sets and which each loop tests again after a wait. A failure in
 * either loop goes through End, which reports it if the connection was still open; Close shuts
 * without a report.
 */
#include "webrtclib/transport/stream_conn.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <vector>

#include "common/format.hpp"
#include "webrtclib/transport/asio_address.hpp"

namespace webrtclib::transport {

namespace asio = common::asio;
using tcp = asio::ip::tcp;

struct StreamConn::TLS {
  TLS(tcp::socket s, asio::ssl::context& ctx) : stream(std::move(s), ctx) {}
  asio::ssl::stream<tcp::socket> stream;
};

namespace {

// The most bytes one read takes: a few frames of media.
constexpr size_t kReadSize = 16 * 1024;
// Buffers one gathered write takes.
constexpr size_t kGather = 64;

}  // namespace

StreamConn::StreamConn(common::Strand strand, tcp::socket socket)
    : strand_(std::move(strand)), socket_(std::move(socket)) {
  // An error here does not fail the construction: an address that cannot be read stays as its
  // default.
  boost::system::error_code ec;
  if (auto l = socket_.local_endpoint(ec); !ec) local_ = FromEndpoint(l);
  if (auto r = socket_.remote_endpoint(ec); !ec) remote_ = FromEndpoint(r);
  socket_.set_option(tcp::no_delay(true), ec);
}

// Defined where TLS is a complete type, which the unique_ptr needs to delete it.
StreamConn::~StreamConn() = default;

common::Result<std::shared_ptr<asio::ssl::context>> StreamConn::ClientTLS(const std::string& ca_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  if (ca_file.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    ctx->load_verify_file(ca_file, ec);
  }
  if (ec) return common::Fail(common::Errorf("tls: %s", ec.message()));
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

common::Task<common::Result<std::shared_ptr<StreamConn>>> StreamConn::Dial(common::Strand strand,
                                                                           std::optional<Address> from, Address to,
                                                                           std::shared_ptr<asio::ssl::context> tls,
                                                                           std::string server_name) {
  tcp::socket socket(strand);
  boost::system::error_code ec;
  const auto remote = ToEndpoint(to);
  socket.open(remote.protocol(), ec);
  if (!ec && from) {
    Address local = *from;
    // The caller's port is ignored: 0 lets the system pick one, so just the source address is
    // fixed.
    local.Port = 0;
    socket.bind(ToEndpoint(local), ec);
  }
  if (!ec) co_await socket.async_connect(remote, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return common::Fail(common::Errorf("dial tcp %s: %s", to.String(), ec.message()));
  auto conn = std::make_shared<StreamConn>(strand, std::move(socket));
  if (tls) {
    // The socket now lives inside the TLS stream and socket_ is moved from, so reads, writes and
    // the close must choose between the two by tls_.
    conn->tls_ = std::make_unique<TLS>(std::move(conn->socket_), *tls);
    SSL* ssl = conn->tls_->stream.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A literal address is matched against the certificate's IP entries and sent without SNI,
    // which carries host names only.
    if (auto ip = Address::Parse(server_name, 0)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, server_name.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size());
    }
    co_await conn->tls_->stream.async_handshake(asio::ssl::stream_base::client,
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return common::Fail(common::Errorf("tls: %s", ec.message()));
  }
  co_return conn;
}

void StreamConn::Start(std::function<void(common::ByteView)> on_bytes,
                       std::function<void(const common::Error&)> on_end) {
  on_bytes_ = std::move(on_bytes);
  on_end_ = std::move(on_end);
  asio::co_spawn(
      strand_, [self = shared_from_this()] { return self->ReadLoop(); }, asio::detached);
}

common::Task<void> StreamConn::ReadLoop() {
  std::vector<uint8_t> buf(kReadSize);
  while (!closed_) {
    boost::system::error_code ec;
    size_t n = 0;
    if (tls_) {
      n = co_await tls_->stream.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    } else {
      n = co_await socket_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    }
    // Close may have run during the wait while a finished read was already on its way; its bytes
    // must not reach the callback.
    if (closed_) break;
    if (ec) {
      End(common::Error(ec == asio::error::eof ? std::string("EOF") : ec.message()));
      break;
    }
    // The callback may close the connection: it stays alive until it returns.
    on_bytes_(common::ByteView(buf.data(), n));
  }
  // Cleared here and not in Shut: Close may be called from inside on_bytes_, and clearing it there
  // would destroy the captures of a running function.
  on_bytes_ = nullptr;
  on_end_ = nullptr;
}

bool StreamConn::Write(common::Bytes bytes) {
  // The bytes of a write under way still count, as queued_ falls when the write ends. With a limit
  // of 65536 and chunks of 16384, four fit and the fifth is dropped.
  if (closed_ || queued_ + bytes.size() > WriteLimit) {
    ++dropped_;
    return false;
  }
  queued_ += bytes.size();
  queue_.push_back(std::move(bytes));
  // One WriteLoop at a time: two async_write calls on one stream could mix their bytes.
  if (!writing_) {
    writing_ = true;
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->WriteLoop(); }, asio::detached);
  }
  return true;
}

common::Task<void> StreamConn::WriteLoop() {
  std::vector<common::Bytes> batch;
  std::vector<asio::const_buffer> bufs;
  while (!queue_.empty() && !closed_) {
    batch.clear();
    bufs.clear();
    while (!queue_.empty() && batch.size() < kGather) {
      // The batch owns the bytes until the write ends; bufs merely points into them.
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    size_t bytes = 0;
    for (const auto& b : batch) {
      bufs.emplace_back(b.data(), b.size());
      bytes += b.size();
    }
    boost::system::error_code ec;
    if (tls_) {
      co_await asio::async_write(tls_->stream, bufs, asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(socket_, bufs, asio::redirect_error(asio::use_awaitable, ec));
    }
    // Shut has already set queued_ to 0, so subtracting now would wrap the unsigned count.
    if (closed_) break;
    queued_ -= bytes;
    if (ec) {
      End(common::Error(ec.message()));
      break;
    }
  }
  writing_ = false;
}

bool StreamConn::Shut() {
  if (closed_) return false;
  closed_ = true;
  boost::system::error_code ec;
  if (tls_) {
    tls_->stream.lowest_layer().close(ec);
  } else {
    socket_.close(ec);
  }
  queue_.clear();
  queued_ = 0;
  return true;
}

void StreamConn::End(const common::Error& e) {
  if (!Shut()) return;
  // Moved to a local, the callback outlives whatever it does to the connection.
  auto on_end = std::move(on_end_);
  if (on_end) on_end(e);
}

void StreamConn::Close() {
  // The callbacks go when the reading ends: Close may come from inside one.
  Shut();
}

}  // namespace webrtclib::transport
