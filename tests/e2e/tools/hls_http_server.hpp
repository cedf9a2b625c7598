// A small HTTP/1.1 server for one HLS muxer, for the test tools and the
// benchmarks only (the program serves HLS through its HTTP helper): Beast's
// request parser, one coroutine per connection on its own strand, the
// muxer's Request and Response over the socket. Bodies are sent with one
// gathered write of the shared bytes the muxer handed over, never copied.
//
//   asio::co_spawn(io, hlstest::Accept(acceptor, muxer, on_done), asio::detached);
//
// A request whose handler wrote nothing is answered 404, unless its client
// went away while it waited: then the connection is closed.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/asio.hpp"
#include "hlslib/muxer/muxer.hpp"

namespace hlstest {

namespace asio = common::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Called after each request with its target and status (0: nothing written).
using OnDone = std::function<void(const std::string& target, int status)>;

class SocketRequest final : public sundrel::Request {
 public:
  SocketRequest(tcp::socket& s, std::string path, std::string query)
      : socket_(s), path_(std::move(path)), query_(std::move(query)) {}
  std::string_view Path() const override { return path_; }
  std::string_view RawQuery() const override { return query_; }

  // The connection becomes readable: at its end (the client closed it) or
  // with bytes of a next request, after which a hang-up is not seen.
  common::Task<void> ClientGone() override {
    while (true) {
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted) co_return;  // another wait won
      if (ec) break;
      char c = 0;
      const ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) break;
      if (n > 0) {
        asio::steady_timer forever(socket_.get_executor(), std::chrono::hours(24));
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
    }
    gone = true;
  }
  bool gone = false;

 private:
  tcp::socket& socket_;
  std::string path_;
  std::string query_;
};

class BufferedResponse final : public sundrel::Response {
 public:
  void SetHeader(std::string_view name, std::string_view value) override {
    headers += std::string(name) + ": " + std::string(value) + "\r\n";
  }
  void WriteHeader(int s) override { status = s; }
  common::Task<common::Status> Write(common::SharedBytes bytes) override {
    if (status == 0) status = 200;
    size += bytes.size();
    body.push_back(std::move(bytes));  // shared, not copied
    co_return common::Ok();
  }
  int status = 0;
  std::string headers;
  std::vector<common::SharedBytes> body;
  size_t size = 0;
};

inline const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Service Unavailable";
  }
}

inline common::Task<void> Session(tcp::socket socket, sundrel::Muxer& muxer, OnDone on_done) {
  boost::beast::flat_buffer buffer;
  while (true) {
    http::request<http::empty_body> req;
    auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::string target(req.target());
    const size_t q = target.find('?');
    SocketRequest r(socket, target.substr(0, q), q == std::string::npos ? "" : target.substr(q + 1));
    BufferedResponse w;
    co_await muxer.Handle(r, w);
    if (on_done) on_done(target, w.status);
    if (r.gone) co_return;
    if (w.status == 0) w.status = 404;  // a name the muxer does not serve
    std::string head = "HTTP/1.1 " + std::to_string(w.status) + " " + Reason(w.status) + "\r\n" + w.headers +
                       "Content-Length: " + std::to_string(w.size) + "\r\n\r\n";
    std::vector<asio::const_buffer> out = {asio::buffer(head)};
    for (const auto& b : w.body) out.push_back(asio::buffer(b.data(), b.size()));
    auto [wec, written] = co_await asio::async_write(socket, out, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

inline common::Task<void> Accept(tcp::acceptor& acceptor, sundrel::Muxer& muxer, OnDone on_done) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto ex = asio::make_strand(acceptor.get_executor());
    asio::co_spawn(ex, Session(tcp::socket(ex, tcp::v4(), socket.release()), muxer, on_done), asio::detached);
  }
}

}  // namespace hlstest
