/*
 * Checks the exact text of both helpers, including the bracketed IPv6 form and the case of no
 * session yet.
 */
#include "internal/protocols/rtsp/client_info.hpp"

#include <gtest/gtest.h>

namespace velm::protocols::rtsp {
namespace {

TEST(ClientInfo, HostPort) {
  namespace ip = boost::asio::ip;
  EXPECT_EQ(HostPort({ip::make_address("127.0.0.1"), 8554}), "127.0.0.1:8554");
  EXPECT_EQ(HostPort({ip::make_address("::1"), 322}), "[::1]:322");
}

TEST(ClientInfo, TransportLabel) {
  rivelka::ClientTransport t;
  EXPECT_EQ(TransportLabel(t), std::nullopt);
  // The protocols are held as int so that 7, which is none of the named values, can be cast in to
  // reach the "unknown" label.
  const std::pair<int, const char*> cases[] = {
      {rivelka::ProtocolUDP, "UDP"}, {rivelka::ProtocolUDPMulticast, "UDP-multicast"},
      {rivelka::ProtocolTCP, "TCP"}, {7, "unknown"}};
  for (const auto& [protocol, label] : cases) {
    t.Session = rivelka::SessionTransport{static_cast<rivelka::Protocol>(protocol)};
    EXPECT_EQ(TransportLabel(t), label) << protocol;
  }
}

}  // namespace
}  // namespace velm::protocols::rtsp
