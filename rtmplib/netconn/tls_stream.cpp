#include "rtmplib/netconn/tls_stream.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "rtmplib/netconn/tcp_stream.hpp"

namespace marvoth::netconn {

namespace asio = boost::asio;

struct TLSStream::Impl {
  std::shared_ptr<asio::ssl::context> config;
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  Impl(asio::ip::tcp::socket s, std::shared_ptr<asio::ssl::context> c)
      : config(std::move(c)), stream(std::move(s), *config) {}
};

TLSStream::TLSStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> config, std::string serverName) {
  const bool defaults = !config;
  if (defaults) {
    config = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    config->set_default_verify_paths();
    config->set_verify_mode(asio::ssl::verify_peer);
  }
  impl_ = std::make_shared<Impl>(std::move(socket), std::move(config));
  SSL_set_tlsext_host_name(impl_->stream.native_handle(), serverName.c_str());
  // A callback set here would replace the one of the caller's settings (a
  // pinned certificate is accepted whatever its names).
  if (defaults) impl_->stream.set_verify_callback(asio::ssl::host_name_verification(serverName));
}

TLSStream::~TLSStream() {
  boost::system::error_code ec;
  impl_->stream.lowest_layer().close(ec);
}

common::Task<common::Status> TLSStream::Handshake() {
  auto [ec] = co_await impl_->stream.async_handshake(asio::ssl::stream_base::client,
                                                     asio::as_tuple(asio::use_awaitable));
  if (ec) co_return common::Fail(FromErrorCode(ec));
  co_return common::Ok();
}

common::Task<common::Result<size_t>> TLSStream::ReadSome(std::span<uint8_t> buf) {
  auto [ec, n] = co_await impl_->stream.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                        asio::as_tuple(asio::use_awaitable));
  if (ec && n == 0) co_return common::Fail(FromErrorCode(ec));
  co_return n;
}

common::Task<common::Status> TLSStream::WriteAll(std::span<const common::ByteView> bufs) {
  std::vector<asio::const_buffer> b;
  for (const auto& v : bufs) b.emplace_back(v.data(), v.size());
  auto [ec, n] = co_await asio::async_write(impl_->stream, b, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return common::Fail(FromErrorCode(ec));
  co_return common::Ok();
}

void TLSStream::Close() {
  asio::post(impl_->stream.get_executor(), [impl = impl_] {
    boost::system::error_code ec;
    impl->stream.lowest_layer().close(ec);
  });
}

asio::any_io_executor TLSStream::GetExecutor() { return impl_->stream.get_executor(); }

}  // namespace marvoth::netconn
