// RTSP URLs.
//
// `URL` is the generic parsed URL of the common kit; `ParseURL` reads the
// text of an "rtsp" or "rtsps" URL into it. Before parsing, a bare "%" in the
// host part (between the "@" of the user information and the first "/"
// after it) is taken literally, because cameras commonly have passwords
// holding "@" and "%" that they never escape:
//
//   rtsp://admin:p@ss%word@192.168.1.10/stream
//
// parses with the password "p@ss%word".
#pragma once

#include <string_view>

#include "common/error.hpp"
#include "common/url.hpp"

namespace rivelka::base {

using URL = common::URL;

// Parses an RTSP URL. Fails with "unsupported scheme '%s'" (any scheme but
// rtsp and rtsps, compared in lower case), "URLs with opaque data are not
// supported", "URLs with fragments are not supported", `parse "%s": invalid
// character "%s" in host name` for a byte above 0x7F in the zone of an IPv6
// literal (it could not be written back), or the generic URL parser's error.
[[nodiscard]] common::Result<URL> ParseURL(std::string_view text);

// A copy with the scheme, user information, host, path, encoded path,
// query and forced "?" of u.
[[nodiscard]] URL Clone(const URL& u);
// The same without the user information.
[[nodiscard]] URL CloneWithoutCredentials(const URL& u);

}  // namespace rivelka::base
