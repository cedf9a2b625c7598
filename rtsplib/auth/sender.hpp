// The client side of RTSP authentication: answers a server's challenge on
// every request of a connection.
//
// After a 401 answer the client makes a `Sender` with the answer's
// "WWW-Authenticate" values and the user information of its URL, calls
// `Initialize` once and, only when that succeeded, `AddAuthorization` on
// every later request of the connection:
//
//   auth::Sender s;
//   s.WWWAuth = res.Header["WWW-Authenticate"];
//   s.User = "user";
//   s.Pass = "pass";
//   if (auto ok = s.Initialize(); !ok) ...   // ErrClientAuthSetup
//   s.AddAuthorization(req);
//
// The challenge used is the strongest one offered: the last Digest challenge
// with SHA-256, else the first other Digest challenge, else the last Basic
// one. When it asks for quality of protection "auth" (RFC 7616 section
// 3.4), each request carries a nonce count one higher than the previous one.
// A Sender is used by one task only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "rtsplib/base/header.hpp"
#include "rtsplib/base/request.hpp"
#include "rtsplib/headers/authenticate.hpp"

namespace rivelka::auth {

class Sender {
 public:
  base::HeaderValue WWWAuth;  // the challenges of the 401 answer
  std::string User;
  std::string Pass;

  // Chooses the challenge. Fails with "no authentication methods available"
  // when no value of WWWAuth reads as a challenge (unreadable values are
  // skipped).
  [[nodiscard]] common::Status Initialize();

  // Sets the request's "Authorization" to the answer to the challenge,
  // replacing any earlier value. The digest URI is the request target
  // (scheme, host, encoded path and query, never user information). Called
  // only after Initialize succeeded.
  void AddAuthorization(base::Request& req);

 private:
  std::optional<headers::Authenticate> authenticate_;
  bool qop_auth_ = false;
  std::string cnonce_;  // 32 hexadecimal characters, with qop "auth"
  uint32_t nc_ = 0;
};

}  // namespace rivelka::auth
