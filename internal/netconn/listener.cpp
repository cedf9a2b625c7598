#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <charconv>

#include "common/format.hpp"
#include "internal/netconn/conn.hpp"

namespace velm::netconn {

namespace {

using tcp = asio::ip::tcp;
using local = asio::local::stream_protocol;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <typename Protocol>
class SocketListener final : public Listener {
 public:
  explicit SocketListener(typename Protocol::acceptor acceptor) : acceptor_(std::move(acceptor)) {}

  common::Task<common::Result<std::unique_ptr<Conn>>> Accept() override {
    auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
    if (ec) co_return common::Fail(common::Sprintf("accept: %s", ec.message()));
    if constexpr (std::is_same_v<Protocol, tcp>) {
      // Small messages (interleaved media frames, chunks) go out as they
      // are written instead of waiting for the acknowledgement of the ones
      // before (Nagle's algorithm), which a delayed ACK can hold for tens of
      // milliseconds.
      error_code nodelay_ec;
      socket.set_option(tcp::no_delay(true), nodelay_ec);
      co_return FromTCP(std::move(socket));
    } else {
      co_return FromUnix(std::move(socket));
    }
  }
  void Close() override {
    error_code ec;
    acceptor_.close(ec);
  }
  [[nodiscard]] std::optional<Endpoint> Addr() const override {
    if constexpr (std::is_same_v<Protocol, tcp>) {
      error_code ec;
      auto e = acceptor_.local_endpoint(ec);
      if (!ec) return e;
    }
    return std::nullopt;
  }

 private:
  typename Protocol::acceptor acceptor_;
};

common::Error ListenError(std::string_view network, std::string_view address, const error_code& ec) {
  return common::Error(common::Sprintf("listen %s %s: %s", network, address, ec.message()));
}

}  // namespace

common::Result<std::unique_ptr<Listener>> ListenTCP(asio::any_io_executor ex, std::string_view network,
                                                    std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return common::Fail(common::Sprintf("listen %s %s: unknown network", network, address));
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return common::Fail(common::Sprintf("listen %s %s: missing port in address", network, address));
  std::string host(address.substr(0, colon));
  const std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return common::Fail(common::Sprintf("listen %s %s: invalid port", network, address));
  }

  tcp::endpoint endpoint;
  bool dual_stack = false;
  error_code ec;
  if (host.empty()) {
    if (network == "tcp4") {
      endpoint = tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
    } else {
      endpoint = tcp::endpoint(tcp::v6(), static_cast<uint16_t>(port));
      dual_stack = network == "tcp";
    }
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(ex);
      const auto results = resolver.resolve(host, "", ec);
      if (ec) return common::Fail(ListenError(network, address, ec));
      bool found = false;
      for (const auto& r : results) {
        const auto a = r.endpoint().address();
        if ((network == "tcp4" && !a.is_v4()) || (network == "tcp6" && !a.is_v6())) continue;
        ip = a;
        found = true;
        break;
      }
      if (!found) return common::Fail(common::Sprintf("listen %s %s: no suitable address", network, address));
    }
    if ((network == "tcp4" && !ip.is_v4()) || (network == "tcp6" && !ip.is_v6())) {
      return common::Fail(common::Sprintf("listen %s %s: address of the wrong family", network, address));
    }
    endpoint = tcp::endpoint(ip, static_cast<uint16_t>(port));
  }

  tcp::acceptor acceptor(ex);
  if (acceptor.open(endpoint.protocol(), ec); ec) return common::Fail(ListenError(network, address, ec));
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(!dual_stack), ec);
  if (acceptor.bind(endpoint, ec); ec) return common::Fail(ListenError(network, address, ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return common::Fail(ListenError(network, address, ec));
  }
  return std::unique_ptr<Listener>(std::make_unique<SocketListener<tcp>>(std::move(acceptor)));
}

common::Result<std::unique_ptr<Listener>> ListenUnix(asio::any_io_executor ex, std::string_view path) {
  error_code ec;
  local::acceptor acceptor(ex);
  const local::endpoint endpoint{std::string(path)};
  if (acceptor.open(endpoint.protocol(), ec); ec) return common::Fail(ListenError("unix", path, ec));
  if (acceptor.bind(endpoint, ec); ec) return common::Fail(ListenError("unix", path, ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return common::Fail(ListenError("unix", path, ec));
  }
  return std::unique_ptr<Listener>(std::make_unique<SocketListener<local>>(std::move(acceptor)));
}

}  // namespace velm::netconn
