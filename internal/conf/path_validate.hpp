// The checks that path validation (`Path::Validate`) applies to single
// values: static-source and forward URLs, redirect targets and SRT
// passphrases (the MP4 file of an always-available path is read through
// FileChecks, file_checks.hpp).
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "common/url.hpp"

namespace velm::conf {

// Parses a source or destination URL. Group placeholders ("$G1") are read
// as a port when they follow ":" and as a host name elsewhere, so that
// templates still parse. Fails with "'%s' is not a valid URL" (the text as
// given) when the text does not parse or has no scheme or host, and refuses
// user information that has a name without a password part ("username was
// provided but password is missing; if the password is intentionally empty,
// use 'user:@host'") or a password without a name ("password was provided
// but username is missing"). Returns the URL parsed from the replaced text.
[[nodiscard]] common::Result<common::URL> ValidateURL(std::string_view text);

// A redirect target: "/" and a valid path name ("'%s': %w"), or an RTSP URL
// ("'%s' is not a valid RTSP URL").
[[nodiscard]] common::Status CheckRedirect(std::string_view text);

// 10 to 79 bytes, else "must be between 10 and 79 characters".
[[nodiscard]] common::Status CheckSRTPassphrase(std::string_view passphrase);

}  // namespace velm::conf
