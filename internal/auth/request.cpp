/*
 * Gives refusals and client addresses their text form.
 */
#include "internal/auth/request.hpp"

#include <algorithm>
#include <array>

#include "platform/ip_address.hpp"

namespace velm::auth {

std::string Error::String() const { return "failed to authenticate: " + Wrapped.String(); }

common::Error Error::AsError() const { return common::Error(String(), Wrapped); }

std::string IPString(common::ByteView ip) {
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::equal(kMapped.begin(), kMapped.end(), ip.begin())) ip = ip.subspan(12);
  if (ip.size() != 4 && ip.size() != 16) return "<nil>";
  return platform::FormatIPAddress(ip);
}

}  // namespace velm::auth
