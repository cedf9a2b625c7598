/*
 * Performs HTTP/1.1 requests over plain or TLS connections inside Asio coroutines. Client::Do sets
 * the options and the overall time limit, DoRequests follows redirects and keeps cookies,
 * RoundTrip picks a kept or new connection, Connect opens one and Exchange moves a single request
 * and response over it. Failures travel upwards as Result values, and Do turns exceptions from
 * Asio into the same form. Requests of one client share its idle connections and TLS contexts,
 * guarded by the mutex in Client::Impl.
 */
#include "internal/httpclient/client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "internal/httpclient/exchange.hpp"
#include "internal/packetdumper/packetdumper.hpp"
#include "internal/tls/conn.hpp"

namespace velm::httpclient {

namespace asio = common::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes an operation return its error code as part of a tuple instead of throwing it, so each step
// can name itself in its error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Idle connections kept per server.
constexpr size_t kMaxIdlePerServer = 2;

// A lookup that the calling task's cancellation ends: Asio's resolver has no
// cancellation of its own operations, so the slot cancels the resolver. The
// slot is cleared before the task resumes, while the resolver still exists.
template <typename CompletionToken>
auto AsyncResolve(tcp::resolver& resolver, std::string host, std::string port, CompletionToken&& token) {
  auto initiation = [&resolver](auto handler, std::string host, std::string port) {
    // Slot and executor are read from the handler before it is moved into the completion below;
    // afterwards nothing could be asked of it.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([&resolver](asio::cancellation_type) { resolver.cancel(); });
    }
    auto ex = asio::get_associated_executor(handler, resolver.get_executor());
    // Bound to the handler's executor, so the waiting coroutine resumes where it was running and
    // not on a thread of the resolver.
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

// Keeps the text and drops the code. A failure that a caller must recognise therefore needs its
// own error value, as Exchange does with ErrConnectionClosedEarly.
common::Error TransportError(std::string_view step, const error_code& ec) {
  return common::Error(common::Sprintf("%s: %s", step, ec.message()));
}

// Leaves out 300 and 304, which go back to the caller as ordinary responses.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The cast matters: std::tolower is undefined for negative values, which a plain char may hold.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns the first match. A header that is present but empty gives an empty text, which differs
// from nullopt for an absent one.
std::optional<std::string> HeaderValue(const Header& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// A connection with what is known of it.
struct Connection {
  std::unique_ptr<netconn::Conn> conn;
  bool reused = false;
};

}  // namespace

// Takes a numeric port and a host that is either an address or a name; only a name goes through a
// lookup. The socket belongs to the coroutine until it is handed over at the end, so each early
// return closes it.
common::Task<common::Result<std::unique_ptr<netconn::Conn>>> DialTCP(std::string host, std::string port) {
  uint16_t port_number = 0;
  {
    unsigned v = 0;
    const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), v);
    // The whole text has to be a number in range: "" fails to parse, "80x" stops before its end,
    // and "70000" exceeds 65535.
    if (err != std::errc() || end != port.data() + port.size() || v > 65535) {
      co_return common::Fail(common::Sprintf("dial tcp: invalid port %q", port));
    }
    port_number = static_cast<uint16_t>(v);
  }
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  error_code ec;
  // Here an error is no failure; it merely says that the host is a name.
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    const auto [cec] = co_await socket.async_connect(tcp::endpoint(address, port_number), kTuple);
    if (cec) co_return common::Fail(TransportError("dial tcp", cec));
  } else {
    tcp::resolver resolver(ex);
    auto [rec, endpoints] = co_await AsyncResolve(resolver, host, port, kTuple);
    if (rec) co_return common::Fail(TransportError("lookup " + host, rec));
    // Tries the resolved addresses in turn until one accepts, and the error is reported only when
    // none does.
    auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, kTuple);
    if (cec) co_return common::Fail(TransportError("dial tcp", cec));
  }
  co_return netconn::FromTCP(std::move(socket));
}

DialFunc DialCaptured(std::string prefix) {
  // This lambda is itself a coroutine and reads `prefix` from the closure after it has been
  // suspended. The DialFunc must therefore outlive the task it returned; RoundTripOptions holds it
  // for the length of a request.
  return [prefix = std::move(prefix)](std::string host,
                                      std::string port) -> common::Task<common::Result<std::unique_ptr<netconn::Conn>>> {
    auto conn = co_await DialTCP(std::move(host), std::move(port));
    if (!conn) co_return common::Fail(conn.error());
    co_return packetdumper::Dialled(std::move(*conn), prefix);
  };
}

// State shared by the requests of one client. Its methods take the mutex themselves and do not
// suspend, so the lock is never held across a co_await.
struct Client::Impl {
  std::mutex mutex;
  // Idle connections by "scheme://host:port" and pinning.
  std::map<std::string, std::vector<std::unique_ptr<netconn::Conn>>> idle;
  std::unique_ptr<asio::ssl::context> verifying_ctx;
  std::unique_ptr<asio::ssl::context> pinned_ctx;

  asio::ssl::context& Context(bool pinned) {
    std::lock_guard lock(mutex);
    // Made on first use and never replaced afterwards, so the returned reference remains valid for
    // as long as the Impl does.
    auto& slot = pinned ? pinned_ctx : verifying_ctx;
    if (!slot) {
      slot = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      packetdumper::InstallKeyLog(slot->native_handle());
      if (pinned) {
        // Pinned: the chain, expiry and name do not count, only the
        // fingerprint checked after the handshake.
        slot->set_verify_mode(asio::ssl::verify_none);
      } else {
        slot->set_default_verify_paths();
        slot->set_verify_mode(asio::ssl::verify_peer);
      }
    }
    return *slot;
  }

  // Hands over ownership, so two requests cannot use one connection at the same time. The newest
  // is taken first. Whether the server has closed it meanwhile is not tested here; RoundTrip finds
  // out by using it.
  std::unique_ptr<netconn::Conn> TakeIdle(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = idle.find(key);
    if (it == idle.end() || it->second.empty()) return nullptr;
    auto c = std::move(it->second.back());
    it->second.pop_back();
    return c;
  }

  // With two connections already waiting for this key, the third is closed instead of stored.
  void PutIdle(const std::string& key, std::unique_ptr<netconn::Conn> c) {
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    if (list.size() >= kMaxIdlePerServer) {
      c->Close();
      return;
    }
    list.push_back(std::move(c));
  }

  void CloseIdle() {
    std::map<std::string, std::vector<std::unique_ptr<netconn::Conn>>> all;
    {
      std::lock_guard lock(mutex);
      // Emptied under the lock, closed outside it, so other requests need not wait for the
      // closing. The client stays usable: later requests may fill the map again.
      all.swap(idle);
    }
    for (auto& [key, list] : all) {
      for (auto& c : list) c->Close();
    }
  }
};

namespace detail {

// Opens a connection ready for a request, with the TLS handshake done for https. `ctx` is
// dereferenced only in that case and may be null for http.
common::Task<common::Result<std::unique_ptr<netconn::Conn>>> Connect(const RoundTripOptions& opts,
                                                                     const common::URL& url,
                                                                     asio::ssl::context* ctx) {
  const bool tls = url.Scheme == "https";
  const std::string host = url.Hostname();
  std::string port = url.Port();
  if (port.empty()) port = tls ? "443" : "80";
  // (No co_await inside a conditional expression: g++ 12 mishandles the
  // temporaries of such expressions in coroutines.)
  common::Result<std::unique_ptr<netconn::Conn>> dialed = common::Fail("no connection");
  if (opts.dial) {
    dialed = co_await opts.dial(host, port);
  } else {
    dialed = co_await DialTCP(host, port);
  }
  if (!dialed) co_return common::Fail(dialed.error());
  if (!tls) co_return std::move(*dialed);

  auto conn = std::make_unique<tls::Conn>(std::move(*dialed), *ctx, tls::Conn::Client);
  SSL* ssl = conn->NativeHandle();
  error_code ec;
  asio::ip::make_address(host, ec);
  const bool literal = !ec;
  if (!opts.tls_config) {
    // The expected name has to be set before the handshake, because the check takes place during
    // it. Without this a valid certificate for some other host would be accepted.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (literal) {
      // An address is compared with the certificate's IP entries, a name with its DNS entries, so
      // the two need different calls.
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      // Refuses wildcards that cover part of a label, such as "w*.example.com"; "*.example.com"
      // still matches.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    }
  }
  if (!literal) {
    // Server Name Indication carries host names only (RFC 6066 section 3).
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  // A captured connection records its TLS secrets, and its frames wait
  // for them until the handshake is over.
  auto* capture = packetdumper::FindCapture(&conn->Next());
  if (capture != nullptr) packetdumper::AttachKeyLog(ssl, capture);
  auto [hec] = co_await conn->async_handshake(kTuple);
  // Comes before the error check, so that the held frames of a failed handshake are released too.
  if (capture != nullptr) capture->ReleaseHeld();
  if (hec) co_return common::Fail(TransportError("tls handshake", hec));
  if (opts.tls_config) {
    // The context for pinned connections accepts whatever certificate comes, so this is the check
    // that counts. It runs before a byte of the request, and so before credentials or cookies are
    // sent.
    if (auto st = tls::VerifyConnection(*opts.tls_config, conn->NativeHandle()); !st) {
      co_return common::Fail(st.error());
    }
  }
  co_return std::unique_ptr<netconn::Conn>(std::move(conn));
}

// Sends one request and reads one response on an open connection. It neither opens nor closes
// `stream`; `reusable` in the result tells RoundTrip whether the connection may be kept.
common::Task<common::Result<RoundTripResult>> Exchange(netconn::Conn& stream, const common::URL& url,
                                                       const Request& req, const std::string& cookies,
                                                       size_t max_body, const RoundTripOptions& opts) {
  RoundTripResult res;
  http::request<http::string_body> out;
  const http::verb verb = http::string_to_verb(req.Method);
  if (verb == http::verb::unknown) {
    // A method that Beast does not know is sent as the caller wrote it.
    out.method_string(req.Method);
  } else {
    out.method(verb);
  }
  out.target(url.RequestURI());
  out.version(11);
  out.set(http::field::host, url.Host);
  // insert adds where set would replace, so a header that the caller gives twice is sent twice.
  for (const auto& [name, value] : req.Header) out.insert(name, value);
  // Credentials in the URL are a fallback: an Authorization header given by the caller wins.
  if (opts.basic_auth_from_url && url.User && !HeaderValue(req.Header, "Authorization")) {
    const std::string creds = url.User->Username + ":" + url.User->Password;
    out.set(http::field::authorization, "Basic " + common::Base64Encode(common::AsBytes(creds)));
  }
  // set replaces, so cookies from the jar take the place of a Cookie header in the request. When
  // the jar has none for this URL, the request's own header stays.
  if (!cookies.empty()) out.set(http::field::cookie, cookies);
  if (!opts.keep_alive) out.set(http::field::connection, "close");
  out.body() = req.Body;
  // Derives the length header from the body, so it has to follow the assignment.
  out.prepare_payload();

  if (auto [ec, n] = co_await http::async_write(stream, out, kTuple); ec) {
    co_return common::Fail(TransportError("write", ec));
  }

  beast::flat_buffer buffer;
  // buffer_body writes into memory supplied for each read, which lets the loop below limit the
  // size and pass pieces on without holding the whole body.
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(MaxHeaderSize);
  parser.body_limit(boost::none);  // only max_body bytes are ever taken
  // The answer to HEAD may announce a length but carries no body; without this the parser would
  // wait for bytes that never come.
  if (verb == http::verb::head) parser.skip(true);
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kTuple); ec) {
    common::Error err = TransportError("read", ec);
    // Narrow on purpose: not a single byte of a response may have arrived. This is the one failure
    // that RoundTrip repeats, and after a partial answer a repeat could run the request twice.
    if (buffer.size() == 0 && n == 0 && (ec == http::error::end_of_stream || ec == asio::error::eof ||
                                         ec == asio::error::connection_reset)) {
      // The server closed a kept connection before answering.
      co_return common::Fail(common::Error(ErrConnectionClosedEarly, err.String()));
    }
    co_return common::Fail(err);
  }

  res.StatusCode = static_cast<int>(parser.get().result_int());
  res.Status = std::to_string(res.StatusCode);
  // Gives "404 Not Found", or just "404" when the server sends no reason.
  if (const auto reason = parser.get().reason(); !reason.empty()) res.Status += " " + std::string(reason);
  for (const auto& field : parser.get()) {
    res.Header.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }

  // The body goes into the result, or piece by piece to the request's sink
  // (a successful response only), through one buffer of a chunk.
  const bool to_sink = req.BodySink && res.StatusCode / 100 == 2;
  common::Bytes& body = res.Body;
  constexpr size_t kChunk = 64 * 1024;
  common::Bytes chunk;
  if (to_sink) {
    chunk.resize(kChunk);
  } else if (auto len = parser.content_length(); len && *len <= max_body) {
    // Reserved only when the announced length fits the limit, so a header alone cannot cause a
    // huge allocation.
    body.reserve(*len);
  }
  size_t total = 0;
  while (total < max_body && !parser.is_done()) {
    // At most a chunk, and never beyond the limit: with max_body 100000 the first read gets room
    // for 65536 bytes and, once that is full, the next for 34464.
    const size_t room = std::min(kChunk, max_body - total);
    uint8_t* dst = chunk.data();
    if (!to_sink) {
      // Grown by the room offered and cut back to what arrived after the read. The pointer is
      // taken after the resize, which may move the bytes.
      body.resize(total + room);
      dst = body.data() + total;
    }
    parser.get().body().data = dst;
    parser.get().body().size = room;
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    // The parser lowers `size` by what it wrote: of 65536 offered with 60000 left over, 5536
    // arrived. These are counted and delivered before the error is looked at, so data that comes
    // along with an error is not lost.
    const size_t got = room - parser.get().body().size;
    total += got;
    if (!to_sink) {
      body.resize(total);
    } else if (got > 0) {
      if (auto st = req.BodySink(common::ByteView(dst, got)); !st) co_return common::Fail(st.error());
    }
    if (ec == http::error::need_buffer) continue;  // the room is full
    if (ec) {
      // The response then counts as a success with the bytes received so far.
      if (opts.lenient_body) break;  // keep what arrived
      co_return common::Fail(TransportError("read", ec));
    }
  }
  if (!parser.is_done() && !opts.lenient_body) {
    // The limit is reached: one more byte tells whether the body goes on
    // (a chunked body may end with its last chunk only).
    uint8_t probe = 0;
    parser.get().body().data = &probe;
    parser.get().body().size = 1;
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    // With a limit of 10, a chunked body of 10 bytes yields only its end here and `size` stays 1;
    // a body of 11 fills the probe and is reported as truncated. The probed byte itself is
    // dropped.
    if (parser.get().body().size == 0) {
      res.BodyTruncated = true;
    } else if (ec && ec != http::error::need_buffer) {
      co_return common::Fail(TransportError("read", ec));
    }
  }
  // Unread body bytes would be taken for the start of the next response, and bytes left in
  // `buffer` are lost with it. Either one rules out keeping the connection.
  res.reusable = parser.is_done() && parser.keep_alive() && !res.BodyTruncated && buffer.size() == 0;
  co_return res;
}

// Carries out one request without following redirects. `impl` may be null: then a context is made
// for this call alone, no kept connection is used, and the new one is closed at the end.
common::Task<common::Result<RoundTripResult>> RoundTrip(Client::Impl* impl, const common::URL& url,
                                                        const Request& req, const std::string& cookies,
                                                        size_t max_body, const RoundTripOptions& opts) {
  const bool tls = url.Scheme == "https";
  if (!tls && url.Scheme != "http") {
    co_return common::Fail(common::Sprintf("unsupported protocol scheme %q", url.Scheme));
  }
  if (url.Hostname().empty()) co_return common::Fail("no Host in request URL");

  // Declared ahead of the connection, so it is destroyed after the connection that uses it.
  std::unique_ptr<asio::ssl::context> own_ctx;
  asio::ssl::context* ctx = nullptr;
  if (tls) {
    if (impl != nullptr) {
      ctx = &impl->Context(opts.tls_config.has_value());
    } else {
      own_ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
      packetdumper::InstallKeyLog(own_ctx->native_handle());
      if (opts.tls_config) {
        own_ctx->set_verify_mode(asio::ssl::verify_none);
      } else {
        own_ctx->set_default_verify_paths();
        own_ctx->set_verify_mode(asio::ssl::verify_peer);
      }
      ctx = own_ctx.get();
    }
  }

  std::string key = url.Scheme + "://" + url.Host;
  // A connection checked against one fingerprint must not serve a request that demands another, or
  // one that demands normal verification, so the fingerprint is part of the key.
  if (opts.tls_config) key += "#" + opts.tls_config->Fingerprint;
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<netconn::Conn> conn;
    bool reused = false;
    // Only the first attempt may take a kept connection. The second always dials, so `reused` is
    // false there and the loop ends after two passes at most.
    if (impl != nullptr && opts.keep_alive && attempt == 0) {
      conn = impl->TakeIdle(key);
      reused = conn != nullptr;
    }
    if (!conn) {
      auto c = co_await Connect(opts, url, ctx);
      if (!c) co_return common::Fail(c.error());
      conn = std::move(*c);
    }
    auto res = co_await Exchange(*conn, url, req, cookies, max_body, opts);
    if (!res) {
      conn->Close();
      // A kept connection that the server had closed meanwhile: once more on
      // a new one (the request was not received).
      if (reused && res.error().Is(ErrConnectionClosedEarly)) continue;
      co_return common::Fail(res.error());
    }
    // Stored only after a complete exchange; in the other cases the connection is closed, since
    // its state is unknown or it is not to be kept.
    if (impl != nullptr && opts.keep_alive && res->reusable) {
      impl->PutIdle(key, std::move(conn));
    } else {
      conn->Close();
    }
    co_return res;
  }
}

}  // namespace detail

Client::Client() : impl_(std::make_shared<Impl>()) {}

// Closes the idle connections only. A request under way has its own shared pointer to the Impl and
// can finish.
Client::~Client() { impl_->CloseIdle(); }

void Client::CloseIdleConnections() { impl_->CloseIdle(); }

namespace {

// Takes its arguments by value, as a coroutine may resume after the caller's objects are gone.
// `impl` is a plain pointer, kept alive by Do.
common::Task<common::Result<ClientResponse>> DoRequests(Client::Impl* impl, Request req, size_t max_body,
                                                        detail::RoundTripOptions opts, int max_redirects,
                                                        std::shared_ptr<CookieJar> jar) {
  common::URL url = req.URL;
  for (int redirects = 0;; ++redirects) {
    // Looked up anew for each hop, because the cookies depend on the URL.
    const std::string cookies = jar ? jar->Cookies(url) : std::string();
    auto res = co_await detail::RoundTrip(impl, url, req, cookies, max_body, opts);
    if (!res) co_return common::Fail(res.error());
    if (jar) {
      std::vector<std::string> set_cookies;
      for (const auto& [k, v] : res->Header) {
        if (EqualFold(k, "Set-Cookie")) set_cookies.push_back(v);
      }
      // Stored before the redirect is followed, so a cookie set by a 302, as after a login, is
      // already available for the next request.
      if (!set_cookies.empty()) jar->SetCookies(url, set_cookies);
    }
    const auto location = HeaderValue(res->Header, "Location");
    // A negative limit hands the redirect response itself to the caller. With a limit of 3, three
    // redirects are followed and a fourth fails; with 0 the first one fails. A redirect without
    // Location is an ordinary response.
    if (max_redirects >= 0 && IsRedirect(res->StatusCode) && location) {
      if (redirects >= max_redirects) co_return common::Fail(common::Sprintf("stopped after %d redirects", redirects));
      auto ref = common::ParseURL(*location);
      if (!ref) co_return common::Fail(common::Errorf("failed to parse Location header %q: %w", *location, ref.error()));
      common::URL next = common::ResolveReference(url, *ref);
      // After 303, or 301 and 302 in answer to a POST, the next request is a GET without body, and
      // the Content-Type goes with the body it described. 307 and 308 repeat method and body
      // unchanged.
      if (res->StatusCode == 303 || ((res->StatusCode == 301 || res->StatusCode == 302) && req.Method == "POST")) {
        req.Method = "GET";
        req.Body.clear();
        std::erase_if(req.Header, [](const auto& h) { return EqualFold(h.first, "Content-Type"); });
      }
      if (next.Hostname() != url.Hostname()) {
        // Credentials given for one server are not handed to another.
        std::erase_if(req.Header, [](const auto& h) {
          return EqualFold(h.first, "Authorization") || EqualFold(h.first, "Cookie");
        });
      }
      url = std::move(next);
      continue;
    }
    ClientResponse out;
    out.StatusCode = res->StatusCode;
    out.Status = std::move(res->Status);
    out.Header = std::move(res->Header);
    out.Body = std::move(res->Body);
    out.BodyTruncated = res->BodyTruncated;
    // The address that finally answered, which after redirects differs from the one requested.
    out.URL = std::move(url);
    co_return out;
  }
}

}  // namespace

common::Task<common::Result<ClientResponse>> Client::Do(Request req, size_t max_body) {
  detail::RoundTripOptions opts;
  opts.dial = Dial;
  // Settings of the request take precedence over those of the client; the timeout below follows
  // the same rule, with zero meaning unset.
  opts.tls_config = req.TLSConfig ? req.TLSConfig : TLSConfig;
  opts.keep_alive = !DisableKeepAlives;
  opts.basic_auth_from_url = true;
  const auto timeout = req.Timeout > std::chrono::nanoseconds::zero() ? req.Timeout : Timeout;
  // The state stays alive while the request runs, even past the client's
  // destruction by a careless owner.
  std::shared_ptr<Impl> impl = impl_;
  try {
    // Neither timeout is positive, so the request runs without a limit.
    if (timeout <= std::chrono::nanoseconds::zero()) {
      co_return co_await DoRequests(impl.get(), std::move(req), max_body, std::move(opts), MaxRedirects, Jar);
    }
    using namespace asio::experimental::awaitable_operators;
    // One timer for the whole call: lookup, handshakes, redirects and body share the time, which
    // does not start afresh at each hop.
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto which = co_await (DoRequests(impl.get(), std::move(req), max_body, std::move(opts), MaxRedirects, Jar) ||
                           timer.async_wait(asio::use_awaitable));
    // The `||` operator waits for the first of the two to finish and cancels the other. Index 1 is
    // the timer, so by then the request has been cancelled.
    if (which.index() == 1) co_return common::Fail("request timed out");
    co_return std::get<0>(std::move(which));
  } catch (const boost::system::system_error& e) {
    // The task was cancelled between two operations, or an operation
    // reported its failure by throwing.
    co_return common::Fail(TransportError("request", e.code()));
  }
}

}  // namespace velm::httpclient
