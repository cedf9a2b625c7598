// The checks of configuration validation that read media files: the
// reader of conf::FileChecks that the program gives to `conf::Load` and
// `Conf::Validate` (see internal/conf/file_checks.hpp).
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "internal/conf/file_checks.hpp"

namespace velm::alwaysavailablecheck {

class Checks final : public conf::FileChecks {
 public:
  [[nodiscard]] common::Status CheckAlwaysAvailableFile(std::string_view path) const override;
};

}  // namespace velm::alwaysavailablecheck
