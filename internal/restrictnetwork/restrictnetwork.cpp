/*
 * Splits a listen address at its last colon and uses the host to decide whether the network gets a
 * "4"; an address that doesn't split leaves the network as it is.
 */
#include "internal/restrictnetwork/restrictnetwork.hpp"

namespace velm::restrictnetwork {

common::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  // The last colon separates the port, so "[::1]:2" gives host "[::1]" and port "2". The port is
  // returned as written, even when empty.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return common::Fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return common::Fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An IPv6 host needs brackets: "::1:2" would leave "::1" as host, with no telling where the
    // address ends.
    return common::Fail("too many colons in address");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return common::Fail("unexpected '[' or ']' in address");
  }
  return std::make_pair(std::string(host), std::string(port));
}

std::pair<std::string, std::string> Restrict(std::string_view network, std::string_view address) {
  std::string net(network);
  if (auto hp = SplitHostPort(address); hp && hp->first == "0.0.0.0") net += "4";
  return {std::move(net), std::string(address)};
}

}  // namespace velm::restrictnetwork
