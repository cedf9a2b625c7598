// Generic URLs (RFC 3986).
//
// `ParseURL` splits a URL text into its parts the way the system's URL users
// expect: the scheme is lower-cased, the user information (everything before
// the last "@" of the authority) and the path are percent-decoded, the query
// and the fragment keep their encoded text beside the decoded one, and a URL
// with a scheme but no "//" after it is opaque. `String` writes the parts back,
// escaping what needs it. Protocol libraries add their own rules on top (the
// RTSP library accepts only "rtsp" and "rtsps" URLs, for instance).
//
//   auto u = common::ParseURL("rtsp://user:pa%24s@host:8554/cam1?x=1");
//   u->User->Password == "pa$s"; u->Hostname() == "host"; u->Port() == "8554";
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace common {

// The user information of a URL: a user name and an optional password.
struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;

  // The escaped form "user" or "user:pass".
  [[nodiscard]] std::string String() const;

  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

struct URL {
  std::string Scheme;
  std::string Opaque;  // encoded opaque data
  std::optional<Userinfo> User;
  std::string Host;  // host or host:port, as written
  std::string Path;  // decoded
  std::string Fragment;  // decoded
  std::string RawQuery;  // encoded, without "?"
  std::string RawPath;  // the encoded path, when it differs from the default encoding of Path
  std::string RawFragment;  // the encoded fragment, when it differs from the default encoding of Fragment
  bool ForceQuery = false;  // write "?" even when the query is empty
  bool OmitHost = false;  // the text had a scheme and a path but no authority

  // The full text form, user information (with password) included.
  [[nodiscard]] std::string String() const;
  // The escaped path: RawPath when it is a valid encoding of Path, else Path escaped.
  [[nodiscard]] std::string EscapedPath() const;
  [[nodiscard]] std::string EscapedFragment() const;
  // The escaped path followed by "?" and the query when there is one; "/" for an empty path.
  [[nodiscard]] std::string RequestURI() const;
  // Host without the port and without the brackets of an IPv6 literal.
  [[nodiscard]] std::string Hostname() const;
  // The port of Host; empty when there is none.
  [[nodiscard]] std::string Port() const;
  // String with the password, if any, replaced by "xxxxx": the form for logs.
  [[nodiscard]] std::string Redacted() const;

  friend bool operator==(const URL&, const URL&) = default;
};

// Fails with `parse "<text>": <reason>` (a control character, a missing
// scheme before ":", an invalid escape, an invalid port or host character).
[[nodiscard]] Result<URL> ParseURL(std::string_view text);

// The target of an HTTP request: an absolute path, whose leading "//" names
// no authority ("//a/b" is the path "//a/b"), or an absolute URL. Fails
// with `parse "<text>": invalid URI for request` for anything else, or as
// ParseURL.
[[nodiscard]] Result<URL> ParseRequestURI(std::string_view text);

// Reads the text of an "rtsp" or "rtsps" URL (the RTSP library's URLs, which
// the configuration checks too). Before parsing, a bare "%" in the host part
// (between the "@" of the user information and the first "/" after it) is
// taken literally, because cameras commonly have passwords holding "@" and
// "%" that they never escape. Fails with "unsupported scheme '%s'", "URLs
// with opaque data are not supported", "URLs with fragments are not
// supported", or ParseURL's error.
[[nodiscard]] Result<URL> ParseRTSPURL(std::string_view text);

// The target of a reference (a URI as found in a document) read relative to
// base (the document's own URL), as RFC 3986 section 5.2 resolves it, dot
// segments of the path removed. An absolute reference stands for itself.
[[nodiscard]] URL ResolveReference(const URL& base, const URL& ref);

// Percent-encoding of a query component (blanks as "+") and of a path segment.
[[nodiscard]] std::string QueryEscape(std::string_view s);
[[nodiscard]] std::string PathEscape(std::string_view s);
// Decodes "%XX" escapes and "+" (as a blank); fails on an invalid escape.
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view s);

// The key and value pairs of a query text ("a=1&b=2&a=3"), in order. A pair
// without "=" has an empty value; empty pairs are skipped. Fails on a
// semicolon ("invalid semicolon separator in query") or an invalid escape.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> ParseQuery(std::string_view query);
// A query text from key and value pairs: sorted by key (values of one key in
// their order), each escaped with QueryEscape, joined by "&".
[[nodiscard]] std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> query);

// The first value of the key in a parsed query, if the key is present.
[[nodiscard]] std::optional<std::string> QueryValue(
    const std::vector<std::pair<std::string, std::string>>& query, std::string_view key);

}  // namespace common
