#include "internal/httpclient/httpclient.hpp"

#include <openssl/ssl.h>

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/format.hpp"

namespace velm::httpclient {

namespace asio = common::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A lookup that the calling task's cancellation ends: Asio's resolver has no
// cancellation of its own operations, so the slot cancels the resolver. The
// slot is cleared before the task resumes, while the resolver still exists.
template <typename CompletionToken>
auto AsyncResolve(tcp::resolver& resolver, std::string host, std::string port, CompletionToken&& token) {
  auto initiation = [&resolver](auto handler, std::string host, std::string port) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
    }
    auto ex = asio::get_associated_executor(handler, resolver.get_executor());
    resolver.async_resolve(host, port,
                           asio::bind_executor(ex, [handler = std::move(handler)](
                                                       error_code ec, tcp::resolver::results_type results) mutable {
                             auto slot = asio::get_associated_cancellation_slot(handler);
                             if (slot.is_connected()) slot.clear();
                             std::move(handler)(ec, std::move(results));
                           }));
  };
  return asio::async_initiate<CompletionToken, void(error_code, tcp::resolver::results_type)>(
      std::move(initiation), token, std::move(host), std::move(port));
}

common::Error TransportError(std::string_view step, const error_code& ec) {
  return common::Error(common::Sprintf("%s: %s", step, ec.message()));
}

// Writes the request and reads the answer on a connected stream.
template <typename Stream>
common::Task<common::Result<Response>> Exchange(Stream& stream, const Request& req, size_t max_body) {
  http::request<http::string_body> out;
  const http::verb verb = http::string_to_verb(req.Method);
  if (verb == http::verb::unknown) {
    out.method_string(req.Method);
  } else {
    out.method(verb);
  }
  out.target(req.URL.RequestURI());
  out.version(11);
  out.set(http::field::host, req.URL.Host);
  for (const auto& [name, value] : req.Header) out.insert(name, value);
  out.set(http::field::connection, "close");
  out.body() = req.Body;
  out.prepare_payload();

  if (auto [ec, n] = co_await http::async_write(stream, out, kTuple); ec) {
    co_return common::Fail(TransportError("write", ec));
  }

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(MaxHeaderSize);
  parser.body_limit(boost::none);  // only max_body bytes are ever taken
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple); ec) {
    co_return common::Fail(TransportError("read", ec));
  }

  Response resp;
  resp.StatusCode = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    resp.Header.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }

  std::string body(max_body, '\0');
  size_t got = 0;
  while (got < max_body && !parser.is_done()) {
    parser.get().body().data = body.data() + got;
    parser.get().body().size = max_body - got;
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    got = max_body - parser.get().body().size;
    if (ec == http::error::need_buffer) continue;  // the buffer is full: the limit is reached
    if (ec) break;  // the body ended early: keep what arrived
  }
  body.resize(got);
  resp.Body = std::move(body);
  co_return resp;
}

common::Task<common::Result<Response>> DoExchange(Request req, size_t max_body) {
  const bool tls = req.URL.Scheme == "https";
  if (!tls && req.URL.Scheme != "http") {
    co_return common::Fail(common::Sprintf("unsupported protocol scheme %q", req.URL.Scheme));
  }
  const std::string host = req.URL.Hostname();
  if (host.empty()) co_return common::Fail("no Host in request URL");
  std::string port = req.URL.Port();
  if (port.empty()) port = tls ? "443" : "80";
  uint16_t port_number = 0;
  {
    unsigned v = 0;
    const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (err != std::errc() || end != port.data() + port.size() || v > 65535) {
      co_return common::Fail(common::Sprintf("dial tcp: invalid port %q", port));
    }
    port_number = static_cast<uint16_t>(v);
  }

  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);

  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  const bool literal = !ec;
  if (literal) {
    const auto [cec] = co_await socket.async_connect(tcp::endpoint(address, port_number), kTuple);
    if (cec) co_return common::Fail(TransportError("dial tcp", cec));
  } else {
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await AsyncResolve(resolver, host, port, kTuple);
    if (rec) co_return common::Fail(TransportError("lookup " + host, rec));
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
    if (cec) co_return common::Fail(TransportError("dial tcp", cec));
  }

  if (!tls) co_return co_await Exchange(socket, req, max_body);

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  if (req.TLSConfig) {
    // Pinned: the chain, expiry and name do not count, only the fingerprint
    // checked below.
    ctx.set_verify_mode(asio::ssl::verify_none);
  } else {
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
  }
  asio::ssl::stream<tcp::socket&> stream(socket, ctx);
  if (!req.TLSConfig) stream.set_verify_callback(asio::ssl::host_name_verification(host));
  if (!literal) {
    // Server Name Indication carries host names only (RFC 6066 section 3).
    SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  }
  if (auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, kTuple); hec) {
    co_return common::Fail(TransportError("tls handshake", hec));
  }
  if (req.TLSConfig) {
    if (auto st = protocols::tls::VerifyConnection(*req.TLSConfig, stream.native_handle()); !st) {
      co_return common::Fail(st.error());
    }
  }
  co_return co_await Exchange(stream, req, max_body);
}

common::Task<common::Result<Response>> DoWithTimeout(Request req, size_t max_body) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, req.Timeout);
  auto which = co_await (DoExchange(std::move(req), max_body) || timer.async_wait(asio::use_awaitable));
  if (which.index() == 1) co_return common::Fail("request timed out");
  co_return std::get<0>(std::move(which));
}

}  // namespace

common::Result<Request> NewRequest(std::string method, std::string_view url, std::string body) {
  auto u = common::ParseURL(url);
  if (!u) return common::Fail(u.error());
  Request req;
  req.Method = std::move(method);
  req.URL = std::move(*u);
  req.Body = std::move(body);
  return req;
}

common::Task<common::Result<Response>> Do(Request req, size_t max_body) {
  try {
    if (req.Timeout > std::chrono::nanoseconds::zero()) co_return co_await DoWithTimeout(std::move(req), max_body);
    co_return co_await DoExchange(std::move(req), max_body);
  } catch (const boost::system::system_error& e) {
    // The task was cancelled between two operations, or an operation
    // reported its failure by throwing.
    co_return common::Fail(TransportError("request", e.code()));
  }
}

}  // namespace velm::httpclient
