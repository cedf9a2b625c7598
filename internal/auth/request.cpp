#include "internal/auth/request.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>

namespace velm::auth {

std::string Error::String() const { return "failed to authenticate: " + Wrapped.String(); }

common::Error Error::AsError() const { return common::Error(String(), Wrapped); }

std::string IPString(common::ByteView ip) {
  std::array<char, INET6_ADDRSTRLEN> buf{};
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(kMapped.begin(), kMapped.end(), ip.begin())) ip = ip.subspan(12);
  if (ip.size() == 4) return inet_ntop(AF_INET, ip.data(), buf.data(), buf.size());
  if (ip.size() == 16) return inet_ntop(AF_INET6, ip.data(), buf.data(), buf.size());
  return "<nil>";
}

}  // namespace velm::auth
