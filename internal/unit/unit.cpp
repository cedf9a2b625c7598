#include "internal/unit/unit.hpp"

#include <type_traits>

namespace velm::unit {

bool IsNil(const Payload& p) noexcept {
  return std::visit(
      [](const auto& kind) {
        if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, std::monostate>) {
          return true;
        } else {
          return kind.Nil();
        }
      },
      p);
}

}  // namespace velm::unit
