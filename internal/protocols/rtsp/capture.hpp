// Packet captures of an RTSP client ("dumpPackets"): the client dials its
// connection and opens its UDP sockets through the packet dumper, so that
// each connection and each socket has its own pcapng file.
//
//   rivelka::Client c;
//   c.Scheme = "rtsps"; c.TLSConfig = pinned;   // before DialCaptured
//   protocols::rtsp::DialCaptured(c, ex, "rtsps_source_conn", "rtsps_source_packet_conn");
//
// The connection is captured beneath TLS (the session's secrets go into the
// same file, so that an analyser decrypts it) and beneath a tunnel.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "internal/netconn/conn.hpp"
#include "rtsplib/client.hpp"
#include "rtsplib/conn/net_conn.hpp"

namespace boost::asio::ssl {
class context;
}

namespace velm::protocols::rtsp {

// Sets the client's DialContext, DialTLSContext and ListenPacket: plain
// connections are captured with `conn_prefix`, TLS ones too (with the
// client's TLSConfig, or, without it, the system's trusted certificates
// checked against the host name), and every UDP socket with
// `packet_prefix`. Dial failures read "dial tcp <address>: <reason>"; a
// capture that cannot start fails the dial (or the socket) with its error.
void DialCaptured(rivelka::Client& client, boost::asio::any_io_executor ex, const std::string& conn_prefix,
                  const std::string& packet_prefix);

// A connection of the program's connection stack as one of the library.
[[nodiscard]] std::unique_ptr<rivelka::conn::NetConn> AsNetConn(std::unique_ptr<netconn::Conn> c);

}  // namespace velm::protocols::rtsp
