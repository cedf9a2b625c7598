// The HTTP/1.1 client of the server's long-lived pulls (HLS sources and the
// like): connections kept alive and reused, redirects followed, cookies
// kept, each request bounded by a time-out; connections come from a dialer
// that the user may replace (packet captures) and HTTPS may be pinned to a
// certificate fingerprint.
//
//   httpclient::Client client;
//   client.Timeout = 10s;
//   client.Jar = std::make_shared<httpclient::CookieJar>();
//   auto req = httpclient::NewRequest("GET", url, "");
//   auto resp = co_await client.Do(std::move(*req), 1 << 20);
//   if (resp && resp->BodyTruncated) ...      // longer than 1 MiB
//
// `Do` of httpclient.hpp, the one-shot form (one connection per request,
// no redirects, no cookies), runs on the same code.
//
// `Do` runs in the calling task and is bounded by it: cancelling the task
// ends the exchange at once with an error. Several tasks may use one client
// at the same time; its settings are set before the first request and not
// changed afterwards. The client must outlive its requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/url.hpp"
#include "internal/httpclient/cookie_jar.hpp"
#include "internal/httpclient/httpclient.hpp"
#include "internal/netconn/conn.hpp"
#include "internal/tls/tls.hpp"

namespace velm::httpclient {

// Opens a byte stream to host and port (a host name or an IP literal
// without brackets, and the port in decimal), in the calling task. Fails
// with the transport's error.
using DialFunc = std::function<common::Task<common::Result<std::unique_ptr<netconn::Conn>>>(std::string host,
                                                                                            std::string port)>;

// A TCP connection: the host looked up (a literal is used as it is) and its
// addresses tried in order. Errors: "lookup <host>: <reason>", "dial tcp:
// <reason>".
[[nodiscard]] common::Task<common::Result<std::unique_ptr<netconn::Conn>>> DialTCP(std::string host,
                                                                                   std::string port);

// DialTCP, with each connection recorded into a capture file named after
// the prefix (the packet dumper); a capture that cannot start fails the
// dial.
[[nodiscard]] DialFunc DialCaptured(std::string prefix);

struct ClientResponse {
  int StatusCode = 0;
  // The code and the reason phrase of the status line ("404 Not Found"), or
  // the code alone when the server sent no phrase.
  std::string Status;
  httpclient::Header Header;
  // At most the limit given to Do.
  common::Bytes Body;
  // The body was longer than the limit: Body holds its first bytes and the
  // rest was not read.
  bool BodyTruncated = false;
  // The URL of the request that gave this response, after redirects.
  common::URL URL;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Bounds each Do, redirects and body included; zero: no limit other than
  // the task's cancellation. A request's own Timeout takes precedence.
  std::chrono::nanoseconds Timeout{0};
  // Where connections come from; empty: DialTCP.
  DialFunc Dial;
  // Pins every HTTPS server by its certificate (MakeConfig of
  // internal/tls); absent: ordinary verification. A request's own
  // TLSConfig takes precedence.
  std::optional<tls::Config> TLSConfig;
  // The most redirects (301, 302, 303, 307, 308 with a "Location") followed
  // for one request; one more fails with "stopped after %d redirects". A
  // negative value follows none: the redirect is the response.
  int MaxRedirects = 10;
  // Closes every connection after its response instead of keeping it.
  bool DisableKeepAlives = false;
  // Cookies of every request and redirect; none when empty.
  std::shared_ptr<CookieJar> Jar;

  // Sends the request and reads the response's status, header and at most
  // max_body bytes of its body; a connection whose response was read
  // completely is kept for the next request to the same server. The user
  // information of the URL is sent as Basic credentials unless the request
  // has an "Authorization" header of its own; a redirect to another host
  // drops "Authorization" and "Cookie" headers given by the caller.
  // Errors: those of Do (httpclient.hpp), "stopped after %d redirects", and
  // "read: <reason>" for a body that ends before its announced end.
  [[nodiscard]] common::Task<common::Result<ClientResponse>> Do(Request req, size_t max_body);

  // Closes the connections kept for reuse.
  void CloseIdleConnections();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velm::httpclient
