// The HTTP server helper: the one way the server listens for HTTP.
//
// Every HTTP-serving component (control API, metrics, profiler, playback,
// HLS, WebRTC, dashboard) fills a `Server` and calls `Initialize`; `Close`
// ends it. Handlers are coroutines that see a protocol-neutral `Request`
// and `ResponseWriter`: the same handler serves HTTP/1.1 and, over TLS when
// the client offers it by ALPN, HTTP/2.
//
//   httpp::Server s;
//   s.Runtime = &runtime; s.Address = ":9997"; s.ReadTimeout = 10s; s.WriteTimeout = 10s;
//   s.AllowOrigins = {"*"}; s.Handler = router.AsHandler(); s.Parent = &log;
//   if (auto st = s.Initialize(); !st) return st;
//   ...
//   s.Close();
//
// Every request passes, in this order: the tracker of running requests
// (so that Close can wait for them), a deadline on each write, the exit of
// the program when a handler throws (a programming error), a debug log of
// the request and the response with secrets redacted, a filter of requests
// whose path does not begin with "/" (400), the "Server: velmlive" header,
// and the origin check with CORS headers; then the component's handler.
//
// This header keeps Beast, nghttp2 and OpenSSL out: components include it
// freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "common/url.hpp"
#include "internal/auth/request.hpp"
#include "internal/conf/ip_network.hpp"
#include "internal/logger/writer.hpp"

namespace common {
class Runtime;
}

namespace velm::netconn {
class Conn;
}

namespace velm::tls {
class Certificate;
}

namespace velm::conf {
struct Conf;
}  // namespace velm::conf

namespace velm::protocols::httpp {

// "content-type" → "Content-Type": the first letter and every letter after
// a "-" upper case, the others lower case. A name holding a character that
// is not a token character is left as it is.
[[nodiscard]] std::string CanonicalHeaderKey(std::string_view name);

// Header fields by canonical name, names in ascending byte order.
class Header {
 public:
  // The first value, or "".
  [[nodiscard]] std::string Get(std::string_view name) const;
  // Every value, in order (empty when there is none).
  [[nodiscard]] std::vector<std::string> Values(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  [[nodiscard]] const std::map<std::string, std::vector<std::string>>& All() const { return fields_; }

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

// A request body, read as it arrives.
class Body {
 public:
  virtual ~Body() = default;
  // At most buf.size() bytes; 0 at the end. Fails with the connection's
  // error (or the read time-out).
  virtual common::Task<common::Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // Lifts the request's read deadline for the rest of this body: from now
  // on each read must end within `timeout` of its start instead (0: no
  // limit), so that a long upload that keeps coming is not cut. Bodies
  // without a deadline ignore it; wrappers pass it on.
  virtual void SetReadTimeout(std::chrono::nanoseconds timeout) { (void)timeout; }
};

// The whole body, up to `limit` bytes; more fails with "request body too
// large".
common::Task<common::Result<std::string>> ReadAll(Body& body, size_t limit);

struct Request;

// Completes once the request's client is gone (Request::Gone); never for a
// request without a session (tests). A handler that waits long (a long
// poll) races it against its own wait, so that the wait ends with the
// request:
//   co_await (hub.After(id) || timer.Wait() || httpp::ClientGone(req));
// Over HTTP/1 the wait reads the connection, which is idle while the
// handler works: only after the request's body has been read whole.
common::Task<void> ClientGone(Request& r);

struct Request {
  std::string Method;
  // The target as received ("/v3/paths/list?x=1"), and parsed.
  std::string RequestURI;
  common::URL URL;
  int ProtoMajor = 1;
  int ProtoMinor = 1;
  // The ":protocol" of an extended CONNECT (HTTP/3: "webtransport"), else "".
  std::string Protocol;
  httpp::Header Header;
  // The "Host" header (HTTP/1) or ":authority" (HTTP/2 and 3).
  std::string Host;
  // The declared body length; -1 when unknown.
  int64_t ContentLength = -1;
  // The peer (TCP, or UDP for HTTP/3) as "ip:port" (IPv6 in brackets); ""
  // for a Unix socket.
  std::string RemoteAddr;
  bool TLS = false;
  // Never null; may be replaced by a wrapper that reads ahead.
  std::shared_ptr<httpp::Body> Body;
  // Completes once the client is gone: its connection ended (closed by the
  // client, failed, or closed by the server as it shuts down) or, over
  // HTTP/2, its stream was reset. Set by the session; see ClientGone.
  std::function<common::Task<void>()> Gone;

  // The user and password of "Authorization: Basic ...", if any.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>> BasicAuth() const;
};

// A connection taken over from the server (WebSocket and other upgrades):
// the connection and the bytes that were read past the request.
struct Hijacked {
  std::unique_ptr<netconn::Conn> Conn;
  std::string Buffered;

  Hijacked();
  Hijacked(std::unique_ptr<netconn::Conn> conn, std::string buffered);
  Hijacked(Hijacked&&) noexcept;
  Hijacked& operator=(Hijacked&&) noexcept;
  ~Hijacked();
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The response header, to set before the first WriteHeader or Write.
  virtual httpp::Header& Header() = 0;
  // The status; only the first call counts. Nothing is sent yet.
  virtual void WriteHeader(int status) = 0;
  // Body bytes (the status is 200 when none was written). Bytes may be
  // held until Flush or the end of the handler. Fails when the connection
  // failed or the write deadline passed.
  virtual common::Task<common::Status> Write(std::string_view data) = 0;
  // Sends the header and every byte held so far.
  virtual common::Task<common::Status> Flush() = 0;
  // Takes the connection over (HTTP/1 only, before anything was sent); the
  // server then leaves it alone. Fails with "hijack not supported".
  virtual common::Result<Hijacked> Hijack() = 0;
  // Each later write must end within `timeout` (0: no limit). Wrappers
  // pass it on.
  virtual void SetWriteTimeout(std::chrono::nanoseconds timeout) = 0;
  // The writer that this one wraps, or nullptr.
  virtual ResponseWriter* Unwrap() { return nullptr; }
  // Ends the response as failed: HTTP/1 closes the connection without the
  // end of the body (no final chunk), HTTP/2 resets the stream, so that the
  // client sees an incomplete transfer rather than a short file. Later
  // writes fail. Wrappers pass it on.
  virtual void Abort() {
    if (auto* inner = Unwrap()) inner->Abort();
  }

  // Helpers: status, "Content-Type", then the body.
  common::Task<common::Status> Respond(int status, std::string_view content_type, std::string_view body);
};

using Handler = std::function<common::Task<void>(ResponseWriter&, Request&)>;

// What the client offered for authentication: "Authorization: Bearer
// user:pass" gives User and Pass, any other bearer value is the Token;
// otherwise the Basic credentials.
[[nodiscard]] auth::Credentials Credentials(const Request& req);

// The media type of a "Content-Type" value, without parameters, trimmed.
[[nodiscard]] std::string ParseContentType(std::string_view value);

// The request as the debug log shows it: request line, host, headers in
// name order with credentials redacted, and, for SDP bodies only, up to
// 10,240 bytes of the body (read ahead; the handler still gets the whole
// body). Secrets in the query ("token", "jwt", "key", "pass",
// "passphrase") are written as "<redacted>".
common::Task<std::string> RequestForLog(Request& req);

// Whether a cross-origin request from `origin` is allowed by the list.
[[nodiscard]] bool IsOriginAllowed(std::string_view origin, const std::vector<std::string>& allowed);

// The standard reason phrase of a status ("Not Found"); "" when unknown.
[[nodiscard]] std::string_view StatusText(int status);

// The settings of a listener that come from the configuration. The four
// HTTP components that own one listener (control API, metrics, profiler,
// playback) hold them as their own fields and hand them to their `Server`
// with `Start`; the router of each takes `TrustedProxies`.
struct ListenerSettings {
  common::Runtime* Runtime = nullptr;
  // "host:port", or "unix://" followed by a socket path.
  std::string Address;
  std::vector<std::string> AllowOrigins;
  conf::IPNetworks TrustedProxies;
  bool DumpPackets = false;
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  bool Encryption = false;
  std::string ServerCert;
  std::string ServerKey;
};

// One listener's settings from the configuration: the listener's own
// values, with the configuration's packet captures and timeouts.
[[nodiscard]] ListenerSettings ListenerFromConf(const conf::Conf& c, common::Runtime* runtime, std::string address,
                                                bool encryption, std::string server_key, std::string server_cert,
                                                std::vector<std::string> allow_origins,
                                                conf::IPNetworks trusted_proxies);

class Server : public ListenerSettings {
 public:
  // Set by the owner before Initialize, with the settings above.
  std::string DumpPacketsPrefix;
  bool AllowAutoCert = false;
  // Supplies the certificate instead of the files (owners that manage their
  // own certificate).
  std::function<common::Result<std::shared_ptr<const tls::Certificate>>()> GetCertificate;
  httpp::Handler Handler;
  // Not owned.
  logger::Writer* Parent = nullptr;

  // Timings of the connection's life; tests shorten them.
  std::chrono::nanoseconds IdleTimeout = std::chrono::seconds(30);
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(2);

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Checks the settings, loads the certificate, listens and starts serving.
  // Fails with "invalid ReadTimeout", "invalid WriteTimeout", "server cert
  // is missing", the certificate loader's error or the listen error;
  // nothing then stays open.
  [[nodiscard]] common::Status Initialize();

  // Initialize for a component that owns this server: with its `settings`,
  // its packet captures named `dump_prefix`, its `handler`, and `parent`
  // (the component) as the log, where the start is logged as "started with
  // listener on <Address> (TCP/HTTP)" (or "(TCP/HTTPS)").
  [[nodiscard]] common::Status Start(const ListenerSettings& settings, std::string dump_prefix, httpp::Handler handler,
                                     logger::Writer* parent);

  // The listening address (TCP), once initialised.
  [[nodiscard]] std::string ListenAddress() const;

  // Stops listening, lets running requests finish for up to
  // ShutdownTimeout, closes every connection, then waits for every handler
  // still running. Blocks; not from a pool thread. Idempotent.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velm::protocols::httpp
