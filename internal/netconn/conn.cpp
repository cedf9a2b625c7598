#include "internal/netconn/conn.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>

#include "platform/socket_send.hpp"

namespace velm::netconn {

namespace {

template <typename Socket>
class SocketConn final : public Conn {
 public:
  explicit SocketConn(Socket socket) : socket_(std::move(socket)) {
    if constexpr (std::is_same_v<Socket, asio::ip::tcp::socket>) {
      // Taken once: a closed socket has no addresses any more.
      error_code ec;
      if (auto e = socket_.local_endpoint(ec); !ec) local_ = e;
      if (auto e = socket_.remote_endpoint(ec); !ec) remote_ = e;
    }
  }

  asio::any_io_executor GetExecutor() override { return socket_.get_executor(); }
  void AsyncReadSome(asio::mutable_buffer buffer, IOHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void AsyncWriteSome(std::vector<asio::const_buffer> buffers, IOHandler handler) override {
    // The operation keeps the vector (Asio copies the buffer sequence).
    socket_.async_write_some(std::move(buffers), std::move(handler));
  }
  std::size_t TryWrite(std::span<const common::ByteView> buffers) override {
    if (!socket_.is_open()) return 0;
    return platform::SendNoWait(socket_.native_handle(), buffers);
  }
  [[nodiscard]] bool CanWaitReadable() const override { return true; }
  // A receive that peeks at one byte rather than a wait for readiness:
  // tried at once, under the reactor's lock, it sees bytes (or the end)
  // that came while nothing waited, which a wait for the next readiness
  // event would miss.
  void AsyncWaitReadable(WaitHandler handler) override {
    auto ex = asio::get_associated_executor(handler, GetExecutor());
    auto slot = asio::get_associated_cancellation_slot(handler);
    socket_.async_receive(
        asio::buffer(&peek_, 1), Socket::message_peek,
        asio::bind_cancellation_slot(
            slot, asio::bind_executor(
                      ex, [h = std::move(handler)](error_code ec, std::size_t) mutable { std::move(h)(ec); })));
  }
  [[nodiscard]] std::optional<Endpoint> LocalAddr() const override { return local_; }
  [[nodiscard]] std::optional<Endpoint> RemoteAddr() const override { return remote_; }
  void ShutdownSend() override {
    error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
  }
  void Close() override {
    error_code ec;
    socket_.close(ec);
  }

 private:
  Socket socket_;
  std::optional<Endpoint> local_, remote_;
  uint8_t peek_ = 0;  // where AsyncWaitReadable peeks
};

}  // namespace

std::unique_ptr<Conn> FromTCP(asio::ip::tcp::socket socket) {
  return std::make_unique<SocketConn<asio::ip::tcp::socket>>(std::move(socket));
}

std::unique_ptr<Conn> FromUnix(asio::local::stream_protocol::socket socket) {
  return std::make_unique<SocketConn<asio::local::stream_protocol::socket>>(std::move(socket));
}

std::string EndpointString(const Endpoint& e) {
  const auto ip = e.address();
  if (ip.is_v6() && !ip.to_v6().is_v4_mapped()) {
    std::string out = "[";
    out += ip.to_string();
    out += "]:";
    out += std::to_string(e.port());
    return out;
  }
  const std::string text = ip.is_v6() ? asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_string()
                                      : ip.to_string();
  return text + ":" + std::to_string(e.port());
}

}  // namespace velm::netconn
