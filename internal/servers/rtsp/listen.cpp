#include "internal/servers/rtsp/listen.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>

#include "common/sync.hpp"
#include "internal/netconn/conn.hpp"
#include "internal/packetdumper/packetdumper.hpp"
#include "internal/protocols/proxy/listener.hpp"

namespace velm::servers::rtsp {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A connection of the server's own connection stack as a library
// connection.
class Conn final : public rivelka::conn::NetConn {
 public:
  explicit Conn(std::unique_ptr<netconn::Conn> c) : c_(std::move(c)) {
    remote_ = c_->RemoteAddr().value_or(rivelka::conn::TCPEndpoint{});
    local_ = c_->LocalAddr().value_or(rivelka::conn::TCPEndpoint{});
  }
  ~Conn() override { c_->Close(); }

  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed_) co_return common::Fail(rivelka::conn::ErrClosed);
    auto [ec, n] = co_await c_->async_read_some(asio::buffer(buf.data(), buf.size()),
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return common::Fail(Map(ec));
    co_return n;
  }

  common::Task<common::Status> Write(std::span<const common::ByteView> bufs) override {
    if (closed_) co_return common::Fail(rivelka::conn::ErrClosed);
    std::vector<asio::const_buffer> all;
    for (const auto& b : bufs) {
      if (!b.empty()) all.emplace_back(b.data(), b.size());
    }
    auto [ec, n] = co_await asio::async_write(*c_, all, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) co_return common::Fail(Map(ec));
    co_return common::Ok();
  }

  void StartWrite(const common::Strand& ex, std::span<const common::ByteView> bufs,
                  std::function<void(common::Status)> done) override {
    if (closed_) {
      asio::post(ex, [done = std::move(done)] { done(common::Fail(rivelka::conn::ErrClosed)); });
      return;
    }
    out_.clear();
    for (const auto& b : bufs) {
      if (!b.empty()) out_.emplace_back(b.data(), b.size());
    }
    auto handler = [this, done = std::move(done)](error_code ec, size_t) {
      if (ec) {
        done(common::Fail(Map(ec)));
      } else {
        done(common::Ok());
      }
    };
    asio::async_write(*c_, std::span<const asio::const_buffer>(out_), asio::bind_executor(ex, std::move(handler)));
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    c_->Close();
  }
  rivelka::conn::TCPEndpoint RemoteAddr() const override { return remote_; }
  rivelka::conn::TCPEndpoint LocalAddr() const override { return local_; }

 private:
  common::Error Map(const error_code& ec) const {
    if (closed_) return rivelka::conn::ErrClosed;
    if (ec == asio::error::eof) return common::ErrEOF;
    return common::Error(ec.message());
  }

  std::unique_ptr<netconn::Conn> c_;
  rivelka::conn::TCPEndpoint remote_;
  rivelka::conn::TCPEndpoint local_;
  bool closed_ = false;
  std::vector<asio::const_buffer> out_;  // the buffers of StartWrite's write
};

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
    co_return std::unique_ptr<rivelka::conn::NetConn>(new Conn(std::move(*c)));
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

// A UDP socket whose datagrams are recorded.
class CapturedPacketConn final : public rivelka::multicast::Conn {
 public:
  CapturedPacketConn(std::unique_ptr<rivelka::multicast::Conn> c, std::unique_ptr<packetdumper::PacketConn> cap)
      : c_(std::move(c)), cap_(std::move(cap)) {}
  ~CapturedPacketConn() override { cap_->Close(); }

  common::Status Close() override {
    auto st = c_->Close();
    cap_->Close();
    return st;
  }
  [[nodiscard]] rivelka::multicast::UDPEndpoint LocalAddr() const override { return c_->LocalAddr(); }
  common::Task<common::Result<rivelka::multicast::ReadResult>> ReadFrom(std::span<uint8_t> buf) override {
    auto r = co_await c_->ReadFrom(buf);
    if (r) cap_->Record(common::ByteView(buf.data(), r->N), r->From, c_->LocalAddr());
    co_return r;
  }
  common::Status SetReadBuffer(int bytes) override { return c_->SetReadBuffer(bytes); }
  int NativeHandle() override { return c_->NativeHandle(); }
  common::Result<size_t> WriteTo(common::ByteView data, const rivelka::multicast::UDPEndpoint& to) override {
    auto r = c_->WriteTo(data, to);
    if (r) cap_->Record(data, c_->LocalAddr(), to);
    return r;
  }

 private:
  std::unique_ptr<rivelka::multicast::Conn> c_;
  std::unique_ptr<packetdumper::PacketConn> cap_;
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
  return [plain, capture_prefix](std::string_view network, std::string_view address)
             -> common::Result<std::unique_ptr<rivelka::multicast::Conn>> {
    auto c = plain(network, address);
    if (!c || capture_prefix.empty()) return c;
    auto cap = packetdumper::PacketConn::Make(capture_prefix);
    if (!cap) {
      (void)(*c)->Close();
      return common::Fail(std::move(cap.error()));
    }
    return std::unique_ptr<rivelka::multicast::Conn>(new CapturedPacketConn(std::move(*c), std::move(*cap)));
  };
}

}  // namespace velm::servers::rtsp
