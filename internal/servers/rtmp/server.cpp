#include "internal/servers/rtmp/server.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "common/actor.hpp"
#include "common/sync.hpp"
#include "internal/netconn/conn.hpp"
#include "internal/packetdumper/packetdumper.hpp"
#include "internal/protocols/proxy/listener.hpp"
#include "internal/restrictnetwork/restrictnetwork.hpp"
#include "internal/servers/rtmp/conn.hpp"
#include "internal/tls/cert_loader.hpp"
#include "internal/tls/conn.hpp"
#include "rtmplib/netconn/tcp_stream.hpp"

namespace velm::servers::rtmp {

namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Accept errors after which accepting can go on.
bool Transient(const common::Error& e) {
  const auto text = e.Message();
  return text.find("Too many open files") != std::string_view::npos ||
         text.find("Software caused connection abort") != std::string_view::npos ||
         text.find("Connection aborted") != std::string_view::npos ||
         text.find("No buffer space") != std::string_view::npos ||
         text.find("Cannot allocate memory") != std::string_view::npos;
}

}  // namespace

struct Server::Impl {
  explicit Impl(common::Runtime& rt) : runtime(rt), accept_strand(rt.MakeStrand()) {}

  common::Runtime& runtime;
  common::Strand accept_strand;
  std::unique_ptr<netconn::Listener> listener;
  std::unique_ptr<tls::CertLoader> loader;
  std::unique_ptr<asio::ssl::context> tls_ctx;
  int port = 0;

  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  int tasks = 0;  // the accept loop and the connections
  std::map<const Conn*, std::shared_ptr<Conn>> conns;

  static int CertCallback(SSL* ssl, void* arg) {
    auto* loader = static_cast<tls::CertLoader*>(arg);
    auto cert = loader->GetCertificate();
    if (!cert || !cert->Use(ssl)) return 0;
    return 1;
  }
};

Server::Server(common::Runtime& runtime) : runtime_(runtime) {}

Server::~Server() { Close(); }

void Server::LogText(logger::Level level, std::string_view text) {
  Parent->Log(level, "[%s] %s", Encryption ? "RTMPS" : "RTMP", text);
}

int Server::Port() const { return impl_ ? impl_->port : 0; }

common::Status Server::Initialize() {
  auto impl = std::make_shared<Impl>(runtime_);
  if (Encryption) {
    impl->loader = std::make_unique<tls::CertLoader>();
    impl->loader->Runtime = &runtime_;
    impl->loader->CertPath = ServerCert;
    impl->loader->KeyPath = ServerKey;
    impl->loader->Parent = Parent;
    if (auto st = impl->loader->Initialize(); !st) return st;
    impl->tls_ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* ctx = impl->tls_ctx->native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_cert_cb(ctx, &Impl::CertCallback, impl->loader.get());
    if (DumpPackets) packetdumper::InstallKeyLog(ctx);
  }

  const auto [network, address] = restrictnetwork::Restrict("tcp", Address);
  auto ln = netconn::ListenTCP(runtime_.Context().get_executor(), network, address);
  if (!ln) {
    if (impl->loader) impl->loader->Close();
    return common::Fail(std::move(ln.error()));
  }
  impl->listener = std::move(*ln);
  if (const auto a = impl->listener->Addr()) impl->port = a->port();
  if (DumpPackets) {
    impl->listener = std::make_unique<packetdumper::Listener>(
        std::move(impl->listener), std::string(Encryption ? "rtmps" : "rtmp") + "_server_conn");
  }
  if (!TrustedProxies.empty()) {
    impl->listener = std::make_unique<protocols::proxy::Listener>(std::move(impl->listener), TrustedProxies);
  }
  impl_ = impl;

  Log(logger::Level::Info, "started with listener on %s (TCP/%s)", Address, Encryption ? "RTMPS" : "RTMP");
  {
    std::lock_guard lock(impl->mutex);
    ++impl->tasks;
  }
  asio::co_spawn(impl->accept_strand, AcceptLoop(this), asio::detached);
  if (Metrics != nullptr) {
    if (Encryption) {
      Metrics->SetRTMPSServer(this);
    } else {
      Metrics->SetRTMPServer(this);
    }
  }
  return common::Ok();
}

common::Task<void> Server::AcceptLoop(Server* self) {
  auto impl = self->impl_;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  while (true) {
    auto c = co_await impl->listener->Accept();
    {
      std::lock_guard lock(impl->mutex);
      if (impl->closed) {
        if (c) (*c)->Close();
        break;
      }
    }
    if (!c) {
      // Running out of descriptors or a connection aborted before it was
      // taken ends nothing: accepting goes on after a pause (a pause also
      // keeps a lasting failure from filling the log).
      self->Log(logger::Level::Error, "%s", c.error().String());
      pause.expires_after(Transient(c.error()) ? acceptRetryPause : acceptRetryPause * 10);
      (void)co_await pause.async_wait(kTuple);
      continue;
    }
    std::string remote;
    if (auto ep = (*c)->RemoteAddr()) remote = netconn::EndpointString(*ep);
    auto conn = std::make_shared<Conn>(*self, std::move(*c), remote);
    {
      std::lock_guard lock(impl->mutex);
      if (impl->closed) {
        conn->Close();
        break;
      }
      impl->conns[conn.get()] = conn;
      ++impl->tasks;
    }
    conn->Start();
  }
  self->TaskEnded();
}

boost::asio::ssl::context* Server::TLSContext() const { return impl_->tls_ctx.get(); }

void Server::TaskEnded() {
  std::lock_guard lock(impl_->mutex);
  --impl_->tasks;
  impl_->changed.notify_all();
}

void Server::Remove(const Conn* c) {
  std::lock_guard lock(impl_->mutex);
  impl_->conns.erase(c);
}

void Server::Close() {
  auto impl = impl_;
  if (!impl) return;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(impl->mutex);
    if (impl->closed) return;
    impl->closed = true;
    for (auto& [k, c] : impl->conns) conns.push_back(c);
  }
  Log(logger::Level::Info, "closing");
  if (Metrics != nullptr) {
    if (Encryption) {
      Metrics->SetRTMPSServer(nullptr);
    } else {
      Metrics->SetRTMPServer(nullptr);
    }
  }
  asio::post(impl->accept_strand, [impl] { impl->listener->Close(); });
  for (auto& c : conns) c->Close();
  conns.clear();
  {
    std::unique_lock lock(impl->mutex);
    impl->changed.wait(lock, [&] { return impl->tasks == 0; });
  }
  if (impl->loader) impl->loader->Close();
  Log(logger::Level::Debug, "closed");
}

defs::APIResult<defs::APIRTMPConnList> Server::APIConnsList() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) co_return common::Fail(common::ErrTerminated);
    for (auto& [k, c] : impl_->conns) conns.push_back(c);
  }
  std::sort(conns.begin(), conns.end(), [](const auto& a, const auto& b) { return a->Seq() < b->Seq(); });
  defs::APIRTMPConnList list;
  for (const auto& c : conns) list.Items.push_back(c->APIItem());
  co_return list;
}

defs::APIResult<defs::APIRTMPConn> Server::APIConnsGet(common::UUID id) {
  std::shared_ptr<Conn> found;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) co_return common::Fail(common::ErrTerminated);
    for (auto& [k, c] : impl_->conns) {
      if (c->ID() == id) found = c;
    }
  }
  if (!found) co_return common::Fail(defs::ErrConnectionNotFound);
  co_return found->APIItem();
}

common::Status Server::Kick(common::UUID id) {
  std::shared_ptr<Conn> found;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return common::Fail(common::ErrTerminated);
    for (auto it = impl_->conns.begin(); it != impl_->conns.end(); ++it) {
      if (it->second->ID() == id) {
        found = it->second;
        impl_->conns.erase(it);
        break;
      }
    }
  }
  if (!found) return common::Fail(defs::ErrConnectionNotFound);
  found->Close();
  return common::Ok();
}

common::Task<common::Status> Server::APIConnsKick(common::UUID id) { co_return Kick(id); }

}  // namespace velm::servers::rtmp
