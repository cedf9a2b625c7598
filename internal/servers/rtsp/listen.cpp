#include "internal/servers/rtsp/listen.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "common/sync.hpp"
#include "internal/netconn/conn.hpp"
#include "internal/packetdumper/packetdumper.hpp"
#include "internal/protocols/proxy/listener.hpp"
#include "internal/protocols/rtsp/capture.hpp"
#include "internal/protocols/udp/capture.hpp"

namespace velm::servers::rtsp {

namespace {

namespace asio = boost::asio;

// Accepts in a task of its own and starts each connection (its PROXY
// header) in a task of its own; Accept hands out the started ones.
class Listener final : public rivelka::conn::Listener {
 public:
  Listener(asio::any_io_executor ex, std::unique_ptr<netconn::Listener> l)
      : ex_(std::move(ex)), shared_(std::make_shared<Shared>(std::move(l))) {
    addr_ = shared_->listener->Addr().value_or(rivelka::conn::TCPEndpoint{});
  }
  ~Listener() override { Close(); }

  common::Task<common::Result<std::unique_ptr<rivelka::conn::NetConn>>> Accept() override {
    if (!pumping_) {
      pumping_ = true;
      common::asio::co_spawn(ex_, Pump(shared_, ex_), common::asio::detached);
    }
    auto c = co_await shared_->ready.Receive();
    if (!c) co_return common::Fail(rivelka::conn::ErrClosed);
    co_return protocols::rtsp::AsNetConn(std::move(*c));
  }

  void Close() override {
    if (shared_->closed.exchange(true)) return;
    shared_->listener->Close();
    shared_->ready.Close();
  }

  rivelka::conn::TCPEndpoint Addr() const override { return addr_; }

 private:
  // What the accepting task shares with the listener.
  struct Shared {
    explicit Shared(std::unique_ptr<netconn::Listener> l) : listener(std::move(l)) {}
    std::unique_ptr<netconn::Listener> listener;
    common::Channel<std::unique_ptr<netconn::Conn>> ready{64};
    std::atomic<bool> closed{false};
  };

  static common::Task<void> Start(std::unique_ptr<netconn::Conn> c, std::shared_ptr<Shared> sh) {
    if (auto st = co_await c->Start(); !st) {
      c->Close();
      co_return;
    }
    // A server that does not keep up with its accepts loses the newest.
    if (!sh->ready.TrySend(std::move(c))) co_return;
  }

  static common::Task<void> Pump(std::shared_ptr<Shared> sh, asio::any_io_executor ex) {
    while (!sh->closed) {
      auto c = co_await sh->listener->Accept();
      if (!c) {
        // A capture that cannot start costs that connection only; other
        // failures (out of descriptors) are retried after a pause.
        asio::steady_timer pause(ex, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      auto start = Start(std::move(*c), sh);
      common::asio::co_spawn(ex, std::move(start), common::asio::detached);
    }
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Shared> shared_;
  rivelka::conn::TCPEndpoint addr_;
  bool pumping_ = false;
};

}  // namespace

rivelka::conn::ListenFunc ListenTCP(asio::any_io_executor ex, std::string capture_prefix,
                                    conf::IPNetworks trusted_proxies) {
  return [ex, capture_prefix, trusted_proxies](std::string_view network, std::string_view address)
             -> common::Result<std::unique_ptr<rivelka::conn::Listener>> {
    auto l = netconn::ListenTCP(ex, network, address);
    if (!l) return common::Fail(std::move(l.error()));
    std::unique_ptr<netconn::Listener> out = std::move(*l);
    if (!capture_prefix.empty()) out = std::make_unique<packetdumper::Listener>(std::move(out), capture_prefix);
    if (!trusted_proxies.empty()) {
      out = std::make_unique<protocols::proxy::Listener>(std::move(out), trusted_proxies);
    }
    return std::unique_ptr<rivelka::conn::Listener>(new Listener(ex, std::move(out)));
  };
}

rivelka::multicast::ListenPacketFunc ListenPacket(asio::any_io_executor ex, std::string capture_prefix) {
  auto plain = rivelka::multicast::ListenUDP(ex);
  if (capture_prefix.empty()) return plain;
  return protocols::udp::CaptureListenPacket(std::move(plain), std::move(capture_prefix));
}

}  // namespace velm::servers::rtsp
