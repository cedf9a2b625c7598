/*
 * Turns an RTSP client's peer endpoint and media transport into text, without keeping state.
 */
#include "internal/protocols/rtsp/client_info.hpp"

namespace velm::protocols::rtsp {

std::string HostPort(const rivelka::conn::TCPEndpoint& ep) {
  const auto addr = ep.address();
  std::string host = addr.to_string();
  // Brackets keep the port apart: "::1" and 322 would otherwise read "::1:322".
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

std::optional<std::string> TransportLabel(const rivelka::ClientTransport& t) {
  if (!t.Session) return std::nullopt;
  return std::string(rivelka::String(t.Session->Protocol));
}

}  // namespace velm::protocols::rtsp
