// The one-shot flags "--check-version" and "--upgrade".
//
// Upgrading from the command line would look up the newest release among the
// tags of a repository and replace the program file with the one in its
// archive. This build has no such channel (no repository or archive
// address), so both answer `ErrNoUpdateChannel` and make no connection; the
// program's own updates go through the signed self-updater
// (internal/selfupdate), which verifies every file it installs.
#pragma once

#include <string_view>

#include "common/error.hpp"

namespace velm::upgrade {

inline constexpr common::ErrorKind ErrNoUpdateChannel{
    "no update channel is configured for this build of VELM Live; rebuild it from source to upgrade"};

// Whether a newer version than `version` is available.
[[nodiscard]] common::Result<bool> CheckVersion(std::string_view version, std::string_view arch);

// Replaces the program with the newest version.
[[nodiscard]] common::Status Upgrade(std::string_view version, std::string_view arch);

}  // namespace velm::upgrade
