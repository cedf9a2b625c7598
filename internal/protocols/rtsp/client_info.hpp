// How the RTSP source and the RTSP forward destination show their client in
// the API: the peer address of its connection and its media transport.
//
//   if (auto nc = client->NetConn()) r.RemoteAddr = rtsp::HostPort(nc->RemoteAddr());
//   r.Transport = rtsp::TransportLabel(client->Transport()).value_or("");
#pragma once

#include <optional>
#include <string>

#include "rtsplib/client.hpp"
#include "rtsplib/conn/net_conn.hpp"

namespace velm::protocols::rtsp {

// "host:port", an IPv6 host in brackets ("[::1]:8554").
[[nodiscard]] std::string HostPort(const rivelka::conn::TCPEndpoint& ep);

// The label of the media transport: "UDP", "UDP-multicast" or "TCP",
// "unknown" for any other value; none before the first SETUP.
[[nodiscard]] std::optional<std::string> TransportLabel(const rivelka::ClientTransport& t);

}  // namespace velm::protocols::rtsp
