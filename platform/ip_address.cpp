/*
 * Converts between address text and network-order bytes through inet_pton and inet_ntop, giving an
 * empty result for input that does not fit.
 */
#include "platform/ip_address.hpp"

#include <arpa/inet.h>

#include <string>

namespace velm::platform {

common::Bytes ParseIPAddress(std::string_view text) {
  const std::string s(text);
  if (s.find('.') != std::string::npos && s.find(':') == std::string::npos) {
    common::Bytes out(4);
    if (inet_pton(AF_INET, s.c_str(), out.data()) == 1) return out;
    return {};
  }
  common::Bytes out(16);
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return {};
}

std::string FormatIPAddress(common::ByteView ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof(buf));
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof(buf));
  } else {
    return {};
  }
  return buf;
}

}  // namespace velm::platform
