// A small HTTP/1.1 client for the server's outgoing requests (alerts,
// notifications): one request per connection, over TCP or TLS.
//
//   auto req = httpclient::NewRequest("POST", url, body);   // fails on a bad URL
//   if (!req) return req.error();
//   req->Header.emplace_back("Content-Type", "application/json");
//   auto resp = co_await httpclient::Do(std::move(*req), 4096);
//
// `Do` runs in the calling task and is bounded by it: cancelling the task
// (for instance with a time-out through `||` of Asio's awaitable operators,
// or the cancellation of its component) ends the exchange at once with an
// error; a request with a `Timeout` also ends when that time has passed.
// (client.hpp has the client that keeps connections, follows redirects and
// keeps cookies; both run on the same code.)
// HTTPS verifies the server's certificate against the system's trusted
// authorities (OpenSSL's default locations, which SSL_CERT_FILE and
// SSL_CERT_DIR override) and its name or IP address, unless the request
// carries pinning settings (internal/tls): then only the SHA-256
// of the server's certificate counts. Redirects are not followed and no
// proxy is used.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/url.hpp"
#include "internal/tls/tls.hpp"

namespace velm::httpclient {

using Header = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string Method;
  common::URL URL;
  httpclient::Header Header;  // "Host", "Content-Length" and "Connection" are added by Do
  std::string Body;
  // The whole exchange, from the lookup to the last byte of the answer;
  // zero: no limit other than the task's cancellation.
  std::chrono::nanoseconds Timeout{0};
  // Pins the server of an "https" request by its certificate (MakeConfig of
  // internal/tls); absent: ordinary verification.
  std::optional<tls::Config> TLSConfig;
  // When not empty, the connection of the one-shot Do is recorded into a
  // capture file with this prefix (the packet dumper); a capture that cannot
  // start fails the request. (A Client records through its Dial:
  // DialCaptured of client.hpp.)
  std::string DumpPacketsPrefix;
  // When set, the body of a successful (2xx) response is handed to the sink
  // piece by piece as it arrives, at most the limit given to Do in all,
  // instead of being kept in the response; the sink runs in the request's
  // task, and its error ends the exchange with that error. Other responses
  // keep their body as usual. Downloads too large to hold use it.
  std::function<common::Status(common::ByteView)> BodySink;
};

// A request with a parsed URL. Fails with the URL parser's error
// (`parse "<url>": <reason>`).
[[nodiscard]] common::Result<Request> NewRequest(std::string method, std::string_view url, std::string body);

struct Response {
  int StatusCode = 0;
  httpclient::Header Header;
  std::string Body;  // at most the limit given to Do
};

// The largest response header accepted.
inline constexpr size_t MaxHeaderSize = 16 * 1024;

// Sends the request over a new connection and reads the answer's status
// line, its header and at most max_body bytes of its body (chunked or not);
// then closes the connection. Fails with a transport error: an unsupported
// scheme (only "http" and "https"), a failed lookup, connection, TLS
// handshake, write or read, a pinned certificate that does not match (the
// pinning check's error as it is), the time-out ("request timed out") or the
// task's cancellation. A body that ends
// early is returned as far as it was read.
[[nodiscard]] common::Task<common::Result<Response>> Do(Request req, size_t max_body);

}  // namespace velm::httpclient
