// The listen functions the RTSP servers give their library server: TCP
// listeners that may record packet captures and honour PROXY headers from
// trusted peers, and UDP sockets that may record packet captures.
#pragma once

#include <string>

#include "common/asio.hpp"
#include "internal/conf/ip_network.hpp"
#include "rtsplib/conn/net_conn.hpp"
#include "rtsplib/multicast/conn.hpp"

namespace velm::servers::rtsp {

// Listens on TCP; with `capture_prefix` not empty every accepted connection
// is recorded into a capture file with that prefix; with trusted proxies a
// PROXY header is honoured from them. An accepted connection reaches the
// server once its PROXY header (if any) has been read, without holding up
// other connections.
[[nodiscard]] rivelka::conn::ListenFunc ListenTCP(boost::asio::any_io_executor ex, std::string capture_prefix,
                                                  conf::IPNetworks trusted_proxies);

// Opens UDP sockets; with `capture_prefix` not empty every datagram read or
// sent is recorded into a capture file with that prefix.
[[nodiscard]] rivelka::multicast::ListenPacketFunc ListenPacket(boost::asio::any_io_executor ex,
                                                                std::string capture_prefix);

}  // namespace velm::servers::rtsp
