#include "internal/servers/moq/listener.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "internal/protocols/moq/client.hpp"
#include "internal/protocols/moq/conn.hpp"
#include "internal/protocols/quic/conn.hpp"
#include "internal/protocols/quic/endpoint.hpp"

namespace velm::servers::moq {

Listener::Listener() = default;

Listener::~Listener() { Close(); }

common::Status Listener::Initialize() {
  protocols::quic::EndpointConfig c;
  c.Runtime = Runtime;
  c.Address = Address;
  c.GetCertificate = [cert = Certificate] { return cert; };
  c.ALPN = pmoq::DefaultClientProtocols();
  auto ep = protocols::quic::Endpoint::Listen(std::move(c));
  if (!ep) return common::Fail(std::move(ep.error()));
  endpoint_ = std::move(*ep);
  Log(logger::Level::Info, "listener opened on %s (QUIC)", endpoint_->LocalAddr().String());
  boost::asio::co_spawn(
      Runtime->MakeStrand(), [this]() -> common::Task<void> { co_await acceptLoop(); }, boost::asio::detached);
  return common::Ok();
}

common::Task<void> Listener::acceptLoop() {
  while (true) {
    auto c = co_await endpoint_->Accept();
    if (!c) break;
    session::Config sc;
    sc.Version = (*c)->ALPN();
    sc.Conn = std::make_shared<pmoq::ConnQUIC>(std::move(*c));
    sc.PathManager = PathManager;
    sc.Parent = this;
    sc.WG = &wg_;
    sc.Runtime = Runtime;
    auto s = std::make_shared<session>(std::move(sc));
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        s->Close();
      }
      sessions_.push_back(s);
    }
    s->initialize();
  }
  loop_ended_.Set();
}

common::Task<void> Listener::AsyncClose() {
  if (!endpoint_) co_return;
  std::vector<std::shared_ptr<session>> sessions;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return;
    closed_ = true;
    sessions = sessions_;
  }
  for (auto& s : sessions) s->Close();
  co_await endpoint_->AsyncClose();
  co_await loop_ended_.Wait();
  {
    std::lock_guard lock(mutex_);
    sessions = sessions_;
  }
  for (auto& s : sessions) s->Close();
  co_await wg_.Wait();
}

void Listener::Close() {
  if (Runtime != nullptr && endpoint_) common::RunBlocking(*Runtime, AsyncClose());
}

int Listener::Port() const {
  const std::string a = endpoint_->LocalAddr().String();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

std::vector<defs::APIMoQSession> Listener::Sessions() const {
  std::lock_guard lock(mutex_);
  std::vector<defs::APIMoQSession> out;
  out.reserve(sessions_.size());
  for (const auto& s : sessions_) out.push_back(s->apiItem());
  return out;
}

bool Listener::Kick(const common::UUID& id) {
  std::lock_guard lock(mutex_);
  for (const auto& s : sessions_) {
    if (s->ID() == id) {
      s->Close();
      return true;
    }
  }
  return false;
}

void Listener::LogText(logger::Level level, std::string_view text) {
  Parent->LogText(level, common::Sprintf("[MoQ] %s", text));
}

void Listener::closeSession(const std::shared_ptr<session>& s) {
  std::lock_guard lock(mutex_);
  std::erase(sessions_, s);
}

}  // namespace velm::servers::moq
