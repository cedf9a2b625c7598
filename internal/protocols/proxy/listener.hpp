// A TCP listener for servers behind load balancers and reverse proxies that
// speak the PROXY protocol (header.hpp).
//
// A connection from a trusted proxy may begin with a PROXY header: it is
// read and removed, and the client's address in it becomes the
// connection's remote address (the proxy's destination its local one). A
// connection from anywhere else keeps its own addresses, but a header it
// sends is still removed. The header is read by `Start` of the connection,
// in the connection's own task, waiting at most `HeaderTimeout`; when
// nothing recognisable has come by then, the connection is taken as one
// without a header. A malformed header fails that connection only.
//
//   proxy::Listener ln(std::move(tcpListener), conf.RTSPTrustedProxies);
//   auto c = co_await ln.Accept();            // in the accept loop
//   ...in the connection's task: if (auto st = co_await (*c)->Start(); !st) drop
#pragma once

#include <chrono>

#include "internal/conf/ip_network.hpp"
#include "internal/netconn/conn.hpp"

namespace velm::protocols::proxy {

inline constexpr std::chrono::seconds DefaultHeaderTimeout{10};

class Listener final : public netconn::ListenerLayer {
 public:
  Listener(std::unique_ptr<netconn::Listener> wrapped, conf::IPNetworks trusted_proxies)
      : ListenerLayer(std::move(wrapped)), TrustedProxies(std::move(trusted_proxies)) {}

  conf::IPNetworks TrustedProxies;
  std::chrono::nanoseconds HeaderTimeout = DefaultHeaderTimeout;

  // The next connection of the wrapped listener, with the rule above;
  // errors of the wrapped listener unchanged.
  common::Task<common::Result<std::unique_ptr<netconn::Conn>>> Accept() override;
};

// The layer of one connection (what Accept returns), for owners that accept
// by other means. `use_header`: the peer is a trusted proxy.
[[nodiscard]] std::unique_ptr<netconn::Conn> WrapConn(std::unique_ptr<netconn::Conn> conn, bool use_header,
                                                      std::chrono::nanoseconds timeout = DefaultHeaderTimeout);

}  // namespace velm::protocols::proxy
