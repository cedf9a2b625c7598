// The RTSP "Authorization" header (RFC 7617 section 2, RFC 2617 section
// 3.2.2, RFC 7616 section 3.4): the credentials a client sends in answer to
// a challenge (authenticate.hpp).
//
//   Basic dTpw
//   Digest username="u", realm="ipcam", nonce="0a1b...", uri="rtsp://h/p", response="5f3c..."
#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"
#include "rtsplib/base/header.hpp"
#include "rtsplib/headers/authenticate.hpp"

namespace rivelka::headers {

struct Authorization {
  AuthMethod Method = AuthMethodBasic;
  std::string Username;
  std::string BasicPass;  // Basic only
  // Digest only.
  std::string Realm;
  std::string Nonce;
  std::string URI;
  std::string Response;
  std::optional<std::string> Opaque;
  std::optional<AuthAlgorithm> Algorithm;
  std::optional<std::string> Qop;
  std::optional<std::string> Cnonce;
  std::optional<std::string> Nc;

  friend bool operator==(const Authorization&, const Authorization&) = default;

  // Reads the single value of the header.
  //
  // Basic: the rest is standard base64 of "user:password", split at the
  // first ":" (RFC 7617 section 2: a user name holds no colon, a password
  // may); "invalid value" when it does not decode or holds no ":".
  //
  // Digest: "username", "realm", "nonce", "uri" and "response" are required
  // ("one or more digest fields are missing"); "opaque", "qop", "cnonce",
  // "nc" and "algorithm" are read when present; other keys are ignored.
  //
  // Fails also with the errors of the single-value rule, of the key=value
  // reader, of detail::SplitAuthMethod and of ParseAuthAlgorithm. On failure
  // the record is partly filled and is to be discarded.
  [[nodiscard]] common::Status Unmarshal(const base::HeaderValue& v);

  // One value. Digest writes opaque, qop (unquoted), nc (unquoted), cnonce
  // and algorithm only when set, in that order.
  [[nodiscard]] base::HeaderValue Marshal() const;
};

}  // namespace rivelka::headers
