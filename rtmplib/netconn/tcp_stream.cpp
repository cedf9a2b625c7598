#include "rtmplib/netconn/tcp_stream.hpp"

#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/format.hpp"

namespace marvoth::netconn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// host and port of "host:port" or "[v6]:port".
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

}  // namespace

common::Task<common::Result<asio::ip::tcp::socket>> DialSocket(asio::any_io_executor ex, std::string address) {
  std::string host;
  std::string port;
  if (!SplitHostPort(address, host, port)) co_return common::Fail("missing port in address");
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return common::Fail(common::Sprintf("dial tcp %s: %s", address, rec.message()));
  asio::ip::tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return common::Fail(common::Sprintf("dial tcp %s: %s", address, cec.message()));
  co_return std::move(socket);
}

common::Error FromErrorCode(const boost::system::error_code& ec) {
  if (ec == asio::error::eof) return common::Error(common::ErrEOF);
  return common::Error(ec.message());
}

TCPStream::TCPStream(asio::ip::tcp::socket socket)
    : socket_(std::make_shared<asio::ip::tcp::socket>(std::move(socket))) {
  boost::system::error_code ec;
  const auto ep = socket_->remote_endpoint(ec);
  if (!ec) {
    remote_ = ep.address().is_v6() ? common::Sprintf("[%s]:%d", ep.address().to_string(), ep.port())
                                   : common::Sprintf("%s:%d", ep.address().to_string(), ep.port());
  }
}

TCPStream::~TCPStream() {
  boost::system::error_code ec;
  socket_->close(ec);
}

void TCPStream::Close() {
  asio::post(socket_->get_executor(), [s = socket_] {
    boost::system::error_code ec;
    s->close(ec);
  });
}

common::Task<common::Result<size_t>> TCPStream::ReadSome(std::span<uint8_t> buf) {
  auto op = socket_->async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
  if (!readDeadline_) {
    auto [ec, n] = co_await std::move(op);
    if (ec) co_return common::Fail(FromErrorCode(ec));
    co_return n;
  }
  asio::steady_timer timer(socket_->get_executor(), *readDeadline_);
  auto res = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (res.index() == 1) co_return common::Fail(ErrTimeout);
  auto [ec, n] = std::get<0>(res);
  if (ec) co_return common::Fail(FromErrorCode(ec));
  co_return n;
}

common::Task<common::Status> TCPStream::WriteAll(std::span<const common::ByteView> bufs) {
  std::vector<asio::const_buffer> b;
  b.reserve(bufs.size());
  for (const auto& v : bufs) b.emplace_back(v.data(), v.size());
  auto op = asio::async_write(*socket_, b, asio::as_tuple(asio::use_awaitable));
  if (!writeDeadline_) {
    auto [ec, n] = co_await std::move(op);
    if (ec) co_return common::Fail(FromErrorCode(ec));
    co_return common::Ok();
  }
  asio::steady_timer timer(socket_->get_executor(), *writeDeadline_);
  auto res = co_await (std::move(op) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (res.index() == 1) {
    // Part of the data may have gone out: the stream cannot be used further.
    Close();
    co_return common::Fail(ErrTimeout);
  }
  auto [ec, n] = std::get<0>(res);
  if (ec) co_return common::Fail(FromErrorCode(ec));
  co_return common::Ok();
}

}  // namespace marvoth::netconn
