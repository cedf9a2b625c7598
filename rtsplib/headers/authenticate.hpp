// The RTSP "WWW-Authenticate" header (RFC 2617 section 3.2.1, RFC 7616
// section 3.3): one challenge of a 401 answer. A server sends one header
// line per method it accepts, so a client reads each value of the header as
// its own challenge.
//
//   Basic realm="ipcam"
//   Digest realm="ipcam", nonce="0a1b...", algorithm="MD5"
//
//   headers::Authenticate a;
//   if (auto ok = a.Unmarshal({value}); !ok) ...  // discard a
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "rtsplib/base/header.hpp"

namespace rivelka::headers {

enum AuthMethod : int {
  AuthMethodBasic = 0,
  AuthMethodDigest = 1,
};

// The digest algorithms of RFC 7616 section 3.3 that the library knows.
enum AuthAlgorithm : int {
  AuthAlgorithmMD5 = 0,
  AuthAlgorithmSHA256 = 1,
};

// "MD5" or "SHA-256", as written in the algorithm parameter.
[[nodiscard]] std::string_view String(AuthAlgorithm a);

// Reads an algorithm word in any case ("md5", "SHA-256"). Fails with
// "unrecognized algorithm: %v" showing the value as received.
[[nodiscard]] common::Result<AuthAlgorithm> ParseAuthAlgorithm(std::string_view v);

namespace detail {
// Splits "Method rest" at the first blank into the method and the rest.
// Fails with "unable to split between method and keys (%v)" without a blank
// and "invalid method (%s)" for a word other than "Basic" or "Digest"
// (case-sensitive).
[[nodiscard]] common::Result<AuthMethod> SplitAuthMethod(std::string_view value, std::string_view& rest);
}  // namespace detail

struct Authenticate {
  AuthMethod Method = AuthMethodBasic;
  std::string Realm;
  std::string Nonce;  // Digest only
  std::optional<std::string> Opaque;
  std::optional<std::string> Stale;
  std::optional<std::string> Qop;
  std::optional<AuthAlgorithm> Algorithm;

  friend bool operator==(const Authenticate&, const Authenticate&) = default;

  // Reads the single value of the header. Basic reads only "realm" ("realm
  // is missing" without it); Digest reads "realm", "nonce", "opaque",
  // "stale", "qop" and "algorithm" and requires the first two ("one or more
  // digest fields are missing"). Other keys are ignored. Fails also with the
  // errors of the single-value rule, of the key=value reader, of
  // detail::SplitAuthMethod and of ParseAuthAlgorithm. On failure the record
  // is partly filled and is to be discarded.
  [[nodiscard]] common::Status Unmarshal(const base::HeaderValue& v);

  // One value; Digest writes opaque, stale, qop and algorithm only when set.
  [[nodiscard]] base::HeaderValue Marshal() const;
};

}  // namespace rivelka::headers
