#include "internal/upgrade/upgrade.hpp"

namespace velm::upgrade {

common::Result<bool> CheckVersion(std::string_view /*version*/, std::string_view /*arch*/) {
  return common::Fail(ErrNoUpdateChannel);
}

common::Status Upgrade(std::string_view /*version*/, std::string_view /*arch*/) {
  return common::Fail(ErrNoUpdateChannel);
}

}  // namespace velm::upgrade
