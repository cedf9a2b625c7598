/*
 * Accepts connections on a TCP or Unix socket, with TLS if asked, and hands each one to an HTTP/1
 * or HTTP/2 session. Initialize builds all state in a shared Impl, then starts an accept loop on
 * its own strand; every accepted connection gets another strand and a task there. The tasks hold
 * references to the Impl and are counted under its mutex, which is how Close knows when nothing
 * runs any more. Close works in stages: stop accepting, let current requests finish within the
 * grace period, force the rest, then wait for all tasks. It blocks, so it must be called from
 * outside the runtime's threads.
 */
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <cstring>
#include <set>

#include "common/format.hpp"
#include "common/runtime.hpp"
#include "internal/conf/conf.hpp"
#include "internal/protocols/httpp/capture.hpp"
#include "internal/protocols/httpp/server_internal.hpp"
#include "internal/restrictnetwork/restrictnetwork.hpp"
#include "internal/tls/cert_loader.hpp"
#include "internal/tls/conn.hpp"
#include "internal/tls/tls.hpp"
#include "platform/file.hpp"

namespace velm::protocols::httpp {

using detail::ConnEntry;
using Clock = std::chrono::steady_clock;
namespace asio = common::asio;

namespace {

// ALPN protocols offered, in the server's order of preference.
constexpr unsigned char kALPN[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  unsigned char* selected = nullptr;
  // The server's list is passed first, so its order decides: a client that offers http/1.1 before
  // h2 still gets h2. Without a match OpenSSL still fills in a fallback, which must not be used.
  if (SSL_select_next_proto(&selected, outlen, kALPN, sizeof(kALPN), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN (HTTP/1.1)
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::io_context* ioc = nullptr;
  std::shared_ptr<detail::Shared> shared = std::make_shared<detail::Shared>();
  std::shared_ptr<detail::Tracker> tracker = std::make_shared<detail::Tracker>();
  std::unique_ptr<netconn::Listener> listener;
  // The listener is used on this strand only once accepting has begun, so closing it cannot run
  // alongside a step of the accept loop.
  common::Strand accept_strand;
  std::unique_ptr<asio::ssl::context> tls_ctx;
  std::unique_ptr<tls::CertLoader> loader;
  std::function<common::Result<std::shared_ptr<const tls::Certificate>>()> get_certificate;
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds shutdown_timeout{0};
  logger::Writer* log = nullptr;
  std::string address;

  // Tasks (the accept loop and the connections) and the connections.
  std::mutex mu;
  // Notified whenever `tasks` or `entries` shrinks; both waits in Close depend on it.
  std::condition_variable changed;
  int tasks = 0;  // guarded by mu
  std::set<std::shared_ptr<ConnEntry>> entries;  // guarded by mu
  // Guarded by mu as well. Once set, no entry is added.
  bool closed = false;

  explicit Impl(asio::io_context& io) : ioc(&io), accept_strand(asio::make_strand(io.get_executor())) {}

  // Called before the task is spawned; counting from inside it would let Close see zero tasks too
  // early.
  void TaskStarted() {
    std::lock_guard lock(mu);
    ++tasks;
  }
  void TaskEnded() {
    std::lock_guard lock(mu);
    --tasks;
    changed.notify_all();
  }

  common::Task<void> AcceptLoop() {
    std::chrono::milliseconds backoff(5);
    while (true) {
      auto conn = co_await listener->Accept();
      if (!conn) {
        // Close sets the flag before it closes the listener, so the accept that fails because of
        // it ends the loop instead of being retried.
        if (listener_closed_) co_return;
        // A failed accept (or a capture that could not start) ends that
        // connection only; a pause keeps a persistent failure (no free
        // descriptors) from spinning.
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        // The delay doubles before its first use: 10 ms, 20, 40 and so on up to one second, and
        // starts over after a successful accept. A shutdown during the pause is noticed only after
        // it.
        asio::steady_timer pause(co_await asio::this_coro::executor, backoff);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      backoff = std::chrono::milliseconds(5);
      auto entry = std::make_shared<ConnEntry>(asio::make_strand(ioc->get_executor()));
      {
        std::lock_guard lock(mu);
        // Checked under the lock that Close takes to set it and copy the entries. A connection is
        // thus either in that copy or dropped here; none slips in between.
        if (closed) co_return;
        entries.insert(entry);
        // Counted here and not through TaskStarted, which would lock the mutex already held.
        ++tasks;
      }
      auto self = shared_from_this();
      asio::co_spawn(entry->strand, Serve(self, entry, std::move(*conn)), [self, entry](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            // Only a programming error escapes a session.
            std::fprintf(stderr, "panic: %s\n", ex.what());
            std::abort();
          }
        }
        std::lock_guard lock(self->mu);
        // The entry and its task go under one lock, so Close never sees one without the other.
        self->entries.erase(entry);
        --self->tasks;
        self->changed.notify_all();
      });
    }
  }

  static common::Task<void> Serve(std::shared_ptr<Impl> self, std::shared_ptr<ConnEntry> entry,
                                  std::unique_ptr<netconn::Conn> conn) {
    // Taken once, so the start, the handshake and the first HTTP/1 request share one read
    // time-out: with 10 s, a handshake that ends after 4 s leaves 6 s for the request.
    const auto deadline = detail::DeadlineAfter(self->read_timeout);
    // A borrowed pointer through which Close reaches the connection. It has to be null before the
    // connection is destroyed, hence the resets on the failure paths; the HTTP/1 session does the
    // same at its end.
    entry->conn = conn.get();
    if (auto st = co_await conn->Start(); !st) {
      entry->conn = nullptr;
      conn->Close();
      co_return;
    }
    if (!self->tls_ctx) {
      co_await detail::ServeHTTP1(self->shared, entry, std::move(conn), false, deadline);
      co_return;
    }
    auto tls = std::make_unique<tls::Conn>(std::move(conn), *self->tls_ctx, tls::Conn::Server);
    // The TLS connection owns the plain one now, so a shutdown must close this outer object.
    entry->conn = tls.get();
    detail::AttachTLSCapture(*tls);
    auto [ec] = co_await detail::WithDeadline(tls->async_handshake(asio::as_tuple(asio::use_awaitable)), deadline);
    // Runs before the result is looked at, so it happens after a failed handshake too.
    detail::ReleaseTLSCapture(*tls);
    if (ec) {
      // Handshake failures are the client's business; they are not logged.
      entry->conn = nullptr;
      tls->Close();
      co_return;
    }
    const unsigned char* proto = nullptr;
    unsigned int proto_len = 0;
    // The name is not null-terminated, and its length stays 0 when no protocol was agreed; such a
    // client gets HTTP/1.
    SSL_get0_alpn_selected(tls->NativeHandle(), &proto, &proto_len);
    if (proto_len == 2 && std::memcmp(proto, "h2", 2) == 0) {
      co_await detail::ServeHTTP2(self->shared, entry, std::move(tls));
    } else {
      co_await detail::ServeHTTP1(self->shared, entry, std::move(tls), true, deadline);
    }
  }

  // The certificate callback of every handshake (OpenSSL calls it with the
  // server's SSL).
  static int CertCallback(SSL* ssl, void* arg) {
    // The raw pointer given in SetUpTLS. It stays valid because the Serve coroutine that drives
    // the handshake holds a shared reference.
    auto* self = static_cast<Impl*>(arg);
    auto cert = self->get_certificate();
    // Returning 0 makes OpenSSL fail this handshake; other connections are not affected.
    if (!cert || !*cert || !(*cert)->Use(ssl)) return 0;
    return 1;
  }

  common::Status SetUpTLS() {
    tls_ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* ctx = tls_ctx->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The context itself is given no certificate: each handshake asks for the current one, so a
    // replaced certificate needs no new context.
    SSL_CTX_set_cert_cb(ctx, &Impl::CertCallback, this);
    SSL_CTX_set_alpn_select_cb(ctx, &SelectALPN, nullptr);
    // No renegotiation (RFC 7540 section 9.2.1 forbids it under HTTP/2).
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    detail::PrepareCapture(ctx);
    return common::Ok();
  }

  // Atomic because Close sets it on the caller's thread while the accept loop reads it without the
  // mutex.
  std::atomic<bool> listener_closed_{false};
};

Server::Server() = default;
Server::~Server() { Close(); }

// Works on a local Impl and stores it only at the very end, so after a failure the server counts
// as not started and Close returns at once.
common::Status Server::Initialize() {
  if (ReadTimeout == std::chrono::nanoseconds::zero()) return common::Fail("invalid ReadTimeout");
  if (WriteTimeout == std::chrono::nanoseconds::zero()) return common::Fail("invalid WriteTimeout");
  if (Runtime == nullptr) return common::Fail("no runtime");

  auto impl = std::make_shared<Impl>(Runtime->Context());
  impl->read_timeout = ReadTimeout;
  impl->shutdown_timeout = ShutdownTimeout;
  impl->log = Parent;

  if (Encryption) {
    if (GetCertificate) {
      impl->get_certificate = GetCertificate;
    } else {
      if (ServerCert.empty()) return common::Fail("server cert is missing");
      impl->loader = std::make_unique<tls::CertLoader>();
      impl->loader->Runtime = Runtime;
      impl->loader->CertPath = ServerCert;
      impl->loader->KeyPath = ServerKey;
      impl->loader->AllowAuto = AllowAutoCert;
      impl->loader->Parent = Parent;
      if (auto st = impl->loader->Initialize(); !st) return st;
      // A plain pointer on purpose: a shared reference to the Impl, kept in the Impl's own member,
      // would be a cycle that never frees it.
      auto* loader = impl->loader.get();
      impl->get_certificate = [loader]() -> common::Result<std::shared_ptr<const tls::Certificate>> {
        return loader->GetCertificate();
      };
    }
    if (auto st = impl->SetUpTLS(); !st) {
      // From here on, each failure has to close the loader that was initialized above.
      if (impl->loader) impl->loader->Close();
      return st;
    }
  }

  common::Result<std::unique_ptr<netconn::Listener>> ln = common::Fail("");
  constexpr std::string_view kUnix = "unix://";
  const bool unix_socket = std::string_view(Address).starts_with(kUnix);
  if (unix_socket) {
    const std::string path = Address.substr(kUnix.size());
    (void)platform::Remove(path);  // a stale socket file of an earlier run
    ln = netconn::ListenUnix(impl->accept_strand, path);
  } else {
    const auto [network, address] = restrictnetwork::Restrict("tcp", Address);
    ln = netconn::ListenTCP(impl->accept_strand, network, address);
  }
  if (!ln) {
    if (impl->loader) impl->loader->Close();
    return common::Fail(ln.error());
  }
  impl->listener = std::move(*ln);
  if (DumpPackets) impl->listener = detail::CaptureListener(std::move(impl->listener), DumpPacketsPrefix);
  if (unix_socket) (void)platform::Chmod(Address.substr(kUnix.size()), 0755);
  // The bound address, not the configured one: with port 0 it holds the port that the system
  // chose.
  if (const auto a = impl->listener->Addr()) impl->address = netconn::EndpointString(*a);

  // Filled in before the accept loop starts, since sessions read these fields without a lock.
  impl->shared->handler =
      detail::Chain(Handler, AllowOrigins, Parent, WriteTimeout, impl->tracker);
  impl->shared->read_timeout = ReadTimeout;
  impl->shared->idle_timeout = IdleTimeout;
  impl->shared->write_timeout = WriteTimeout;

  impl->TaskStarted();
  // The completion handler's reference keeps the Impl alive while the loop, a member coroutine
  // with a bare `this`, is running.
  asio::co_spawn(impl->accept_strand, impl->AcceptLoop(), [impl](std::exception_ptr) { impl->TaskEnded(); });
  impl_ = std::move(impl);
  return common::Ok();
}

// Only the packet dump flag and the two time-outs come from the configuration; the rest is passed
// in by the caller, and fields not set here keep their defaults.
ListenerSettings ListenerFromConf(const conf::Conf& c, common::Runtime* runtime, std::string address, bool encryption,
                                  std::string server_key, std::string server_cert,
                                  std::vector<std::string> allow_origins, conf::IPNetworks trusted_proxies) {
  ListenerSettings l;
  l.Runtime = runtime;
  l.Address = std::move(address);
  l.AllowOrigins = std::move(allow_origins);
  l.TrustedProxies = std::move(trusted_proxies);
  l.DumpPackets = c.DumpPackets;
  l.ReadTimeout = c.ReadTimeout.Nanoseconds();
  l.WriteTimeout = c.WriteTimeout.Nanoseconds();
  l.Encryption = encryption;
  l.ServerCert = std::move(server_cert);
  l.ServerKey = std::move(server_key);
  return l;
}

common::Status Server::Start(const ListenerSettings& settings, std::string dump_prefix, httpp::Handler handler,
                             logger::Writer* parent) {
  // Replaces the whole settings part of the server, so a field set on it earlier is lost.
  static_cast<ListenerSettings&>(*this) = settings;
  DumpPacketsPrefix = std::move(dump_prefix);
  Handler = std::move(handler);
  Parent = parent;
  if (auto st = Initialize(); !st) return st;
  // Logs the address as configured, so port 0 shows as 0. `parent` must not be null.
  parent->Log(logger::Level::Info, "started with listener on %s (%s)", Address,
              Encryption ? "TCP/HTTPS" : "TCP/HTTP");
  return common::Ok();
}

std::string Server::ListenAddress() const { return impl_ ? impl_->address : std::string(); }

// Safe to repeat: the Impl is moved out first, so a second call, such as the destructor's, finds
// nothing to do.
void Server::Close() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  // Waiting on a pool thread could hold up the very tasks that are waited for.
  assert(!common::Runtime::OnPoolThread());

  // 1. No new connections.
  impl->listener_closed_ = true;
  asio::post(impl->accept_strand, [impl] { impl->listener->Close(); });

  // 2. Idle connections close now; busy ones after their current request.
  std::vector<std::shared_ptr<ConnEntry>> entries;
  {
    std::lock_guard lock(impl->mu);
    impl->closed = true;
    entries.assign(impl->entries.begin(), impl->entries.end());
  }
  // HTTP/1 sessions check this between requests and also before they answer, to add "Connection:
  // close".
  impl->shared->shutting_down = true;
  for (const auto& e : entries) {
    // An entry belongs to its connection's strand, so its fields are touched only from a function
    // posted there.
    asio::post(e->strand, [e] {
      e->closing = true;
      if (e->idle && e->conn != nullptr) e->conn->Close();
    });
  }

  // 3. The rest of the grace period, then every connection closes.
  {
    std::unique_lock lock(impl->mu);
    // Ends early once the last connection is gone. The wait releases the mutex, which the
    // finishing tasks need to remove their entries.
    impl->changed.wait_for(lock, impl->shutdown_timeout, [&] { return impl->entries.empty(); });
    entries.assign(impl->entries.begin(), impl->entries.end());
  }
  for (const auto& e : entries) {
    asio::post(e->strand, [e] {
      // Wakes the requests that wait for their client to leave. A hijacked connection has a null
      // `conn` and is left to its handler.
      e->closed->Set();
      if (e->conn != nullptr) e->conn->Close();
    });
  }

  // 4. Requests still inside the chain (hijacked ones included) end first.
  {
    std::lock_guard lock(impl->tracker->mu);
    impl->tracker->closed = true;
  }
  impl->tracker->running.WaitBlocking();
  {
    std::unique_lock lock(impl->mu);
    // Has no time limit: it returns once the accept loop and every connection task have ended.
    impl->changed.wait(lock, [&] { return impl->tasks == 0; });
  }
  // Comes last because a handshake may ask the loader for a certificate until the final task has
  // ended.
  if (impl->loader) impl->loader->Close();
}

}  // namespace velm::protocols::httpp
