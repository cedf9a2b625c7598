/*
 * Runs an HTTP server on a loopback port with an io_context and one thread of its own. One
 * coroutine accepts connections and starts another for each, which reads, records, asks the
 * handler and writes until an error, the request or the answer ends the connection. Because these
 * coroutines share the thread, a handler that blocks stalls the other connections too. The test's
 * threads read the recorded requests, so a mutex guards that list.
 */
#include "tests/support/http_stand_in.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/asio.hpp"

namespace testsupport {

namespace asio = common::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // ASCII letters only, whatever the locale: "Content-Type" equals "content-type".
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string HTTPRequest::Get(std::string_view name) const {
  for (const auto& [n, v] : Header) {
    if (SameName(n, name)) return v;
  }
  return {};
}

struct HTTPStandIn::Server {
  explicit Server(Handler h) : handler(std::move(h)), acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Queued before the thread starts, because run() returns at once when it finds no work.
    asio::co_spawn(ioc, Accept(), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~Server() {
    // Makes run() return even while connections are open or a hanging answer waits on its timer;
    // otherwise join() would block.
    ioc.stop();
    thread.join();
  }

  common::Task<void> Accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(ioc, Serve(std::move(socket), ++connections), asio::detached);
    }
  }

  common::Task<void> Serve(tcp::socket socket, int connection) {
    // Outlives a single request, since a read may already take in bytes of the next one.
    boost::beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      HTTPRequest seen{std::string(req.method_string()), std::string(req.target()), {}, req.body(), connection};
      for (const auto& field : req) seen.Header.emplace_back(field.name_string(), field.value());
      {
        // Recorded before the handler runs, so dropped and hanging requests count too. The lock
        // ends with this block, which lets a handler call Requests() without deadlock.
        std::lock_guard lock(mutex);
        requests.push_back(seen);
      }
      const HTTPAnswer answer = handler(seen);
      if (answer.Drop) co_return;
      if (answer.Hang) {
        // Keeps the socket open while the thread goes on serving other connections.
        asio::steady_timer forever(ioc, std::chrono::hours(24));
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      http::response<http::string_body> resp{static_cast<http::status>(answer.Status), req.version()};
      // insert() keeps earlier fields of the same name, so a repeated header is sent repeatedly.
      for (const auto& [name, value] : answer.Header) resp.insert(name, value);
      resp.body() = answer.Body;
      const bool keep_alive = req.keep_alive() && !answer.Close;
      resp.keep_alive(keep_alive);
      if (answer.Chunked) {
        resp.chunked(true);
      } else {
        // Derives Content-Length from the body, so it has to follow the assignment above.
        resp.prepare_payload();
      }
      if (auto [wec, wn] = co_await http::async_write(socket, resp, asio::as_tuple(asio::use_awaitable)); wec) {
        co_return;
      }
      if (!keep_alive) co_return;
    }
  }

  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::thread thread;
  int connections = 0;  // on the server's thread only
  mutable std::mutex mutex;
  std::vector<HTTPRequest> requests;
};

HTTPStandIn::HTTPStandIn(HTTPAnswer answer)
    : HTTPStandIn(Handler([answer = std::move(answer)](const HTTPRequest&) { return answer; })) {}

HTTPStandIn::HTTPStandIn(Handler handler) : server_(std::make_unique<Server>(std::move(handler))) {}

// Defined where Server is complete, as unique_ptr needs to delete it.
HTTPStandIn::~HTTPStandIn() = default;

uint16_t HTTPStandIn::Port() const { return server_->acceptor.local_endpoint().port(); }

std::string HTTPStandIn::URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }

std::vector<HTTPRequest> HTTPStandIn::Requests() const {
  std::lock_guard lock(server_->mutex);
  return server_->requests;
}

std::string ClosedURL() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  // Read before close(), since a closed acceptor has no local endpoint.
  const auto port = a.local_endpoint().port();
  a.close();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace testsupport
