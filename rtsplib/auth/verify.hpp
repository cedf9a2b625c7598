// The server side of RTSP authentication: challenges, nonces and the check
// of the credentials a request carries.
//
// A server connection keeps one nonce for its whole life, drawn the first
// time it is needed, whether for a challenge or for a check, so that the
// Digest credentials answering a challenge are checked against the nonce
// that challenge carried:
//
//   std::string nonce;  // of the connection
//   if (auto ok = auth::EnsureNonce(nonce); !ok) ...
//   if (auto ok = auth::Verify(req, user, pass, methods, "ipcam", nonce); !ok) {
//     res.StatusCode = base::StatusUnauthorized;
//     res.Header["WWW-Authenticate"] = auth::GenerateWWWAuthenticate(methods, "ipcam", nonce);
//   }
//
// An empty list of methods means Basic and Digest MD5, in that order.
// Nothing here keeps state.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "rtsplib/auth/verify_method.hpp"
#include "rtsplib/base/header.hpp"
#include "rtsplib/base/request.hpp"

namespace rivelka::auth {

// Checks the request's "Authorization" against the expected user and
// password. Fails with the error of the header reader ("value not provided"
// when there is none), "no supported authentication methods found" for
// credentials of a method (or digest algorithm) not in `methods`, and for
// Digest, in this order, "wrong nonce" (also whenever `nonce` is empty:
// the connection has issued no challenge yet), "wrong realm", "authentication
// failed" (user), "wrong URL" and "authentication failed" (response); for
// Basic "authentication failed". Digest responses are checked without
// quality of protection, as the challenges of GenerateWWWAuthenticate never
// offer it.
//
// The digest URI matches the request when it is the request target: the
// path and query when it begins with "/", else the whole URL, or "*" for a
// request without URL. For a SETUP of ".../trackID=<n>" the base URL, with
// or without its final "/", matches too.
[[nodiscard]] common::Status Verify(const base::Request& req, std::string_view user, std::string_view pass,
                                    std::span<const VerifyMethod> methods, std::string_view realm,
                                    std::string_view nonce);

// 16 random bytes as 32 lower-case hexadecimal characters.
[[nodiscard]] common::Result<std::string> GenerateNonce();

// Draws the nonce of a connection into `nonce` when it is still empty;
// keeps it otherwise.
[[nodiscard]] common::Status EnsureNonce(std::string& nonce);

// One challenge per method, in list order: Basic with the realm; Digest with
// the realm, the nonce and the algorithm "MD5" or "SHA-256". Each value goes
// out on its own "WWW-Authenticate" line.
[[nodiscard]] base::HeaderValue GenerateWWWAuthenticate(std::span<const VerifyMethod> methods, std::string_view realm,
                                                        std::string_view nonce);

}  // namespace rivelka::auth
