// The port part of a listen address.
#pragma once

#include <string_view>

namespace velm::core::detail {

// The part after the last ':' of "host:port"; empty when there is none.
inline std::string_view PortOf(std::string_view address) {
  const auto colon = address.rfind(':');
  return colon == std::string_view::npos ? std::string_view{} : address.substr(colon + 1);
}

}  // namespace velm::core::detail
