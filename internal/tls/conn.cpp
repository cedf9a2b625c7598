#include "internal/tls/conn.hpp"

#include <boost/asio/ssl/stream.hpp>

namespace velm::tls {

namespace asio = boost::asio;

struct Conn::Impl {
  Impl(netconn::Conn& next, asio::ssl::context& ctx) : stream(next, ctx) {}
  asio::ssl::stream<netconn::Conn&> stream;
};

Conn::Conn(std::unique_ptr<netconn::Conn> next, asio::ssl::context& ctx, Role role)
    : next_(std::move(next)), role_(role), impl_(std::make_unique<Impl>(*next_, ctx)) {}

Conn::~Conn() = default;

SSL* Conn::NativeHandle() { return impl_->stream.native_handle(); }

void Conn::AsyncHandshake(asio::any_completion_handler<void(error_code)> handler) {
  impl_->stream.async_handshake(role_ == Server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client,
                                std::move(handler));
}

void Conn::AsyncReadSome(asio::mutable_buffer buffer, IOHandler handler) {
  impl_->stream.async_read_some(buffer, std::move(handler));
}

void Conn::AsyncWriteSome(std::vector<asio::const_buffer> buffers, IOHandler handler) {
  // TLS writes one record sequence from one buffer; the first buffer goes
  // now and the caller's write loop sends the rest.
  impl_->stream.async_write_some(buffers.empty() ? asio::const_buffer() : buffers.front(), std::move(handler));
}

}  // namespace velm::tls
