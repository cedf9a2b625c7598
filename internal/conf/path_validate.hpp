// The checks that path validation (`Path::Validate`) applies to single
// values: static-source and forward URLs, redirect targets, SRT passphrases
// and the MP4 file of an always-available path.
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

// The offline file of an always-available path: it must open, carry "ftyp"
// at bytes 4 to 7 ("file is not MP4, magic bytes are %v"), read as a
// progressive MP4 presentation, hold at least one track ("file does not
// contain any track"), and every track must be H.264, H.265, AV1, VP9, Opus,
// MPEG-4 audio or LPCM ("unsupported codec %T"). Open, read and reader
// errors are returned as they come. Opening never waits for a writer (a
// named pipe gives a read error instead).
[[nodiscard]] common::Status CheckAlwaysAvailableFile(std::string_view path);

}  // namespace velm::conf
