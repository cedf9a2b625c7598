// Conversions between the stack's addresses and Asio's TCP endpoints.
#pragma once

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>

#include "webrtclib/address.hpp"

namespace webrtclib::transport {

// Translates addresses in both directions and keeps the family: an IPv4 endpoint comes back as an
// IPv4 one, and any other address passes as 16 bytes. The port goes along.
[[nodiscard]] inline Address FromEndpoint(const boost::asio::ip::tcp::endpoint& e) {
  const auto ip = e.address();
  if (ip.is_v4()) return *Address::FromBytes(ip.to_v4().to_bytes(), e.port());
  return *Address::FromBytes(ip.to_v6().to_bytes(), e.port());
}

[[nodiscard]] inline boost::asio::ip::tcp::endpoint ToEndpoint(const Address& a) {
  if (a.IsV4()) {
    boost::asio::ip::address_v4::bytes_type b;
    // An IPv4 address fills the last four of the 16 bytes.
    std::copy(a.IP.begin() + 12, a.IP.end(), b.begin());
    return {boost::asio::ip::address_v4(b), a.Port};
  }
  return {boost::asio::ip::address_v6(a.IP), a.Port};
}

}  // namespace webrtclib::transport
