#include "rtsplib/auth/verify.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "common/random.hpp"
#include "rtsplib/auth/digest.hpp"
#include "rtsplib/headers/authenticate.hpp"
#include "rtsplib/headers/authorization.hpp"

namespace rivelka::auth {
namespace {

constexpr VerifyMethod kDefaultMethods[] = {VerifyMethodBasic, VerifyMethodDigestMD5};

std::span<const VerifyMethod> OrDefault(std::span<const VerifyMethod> methods) {
  return methods.empty() ? std::span<const VerifyMethod>(kDefaultMethods) : methods;
}

bool Contains(std::span<const VerifyMethod> methods, VerifyMethod m) {
  return std::find(methods.begin(), methods.end(), m) != methods.end();
}

// Compares secrets in time independent of where they differ.
bool SecretEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The base of a track URL: for "^(.+/)trackID=[0-9]+$", the first group.
std::optional<std::string_view> TrackBase(std::string_view u) {
  size_t end = u.size();
  while (end > 0 && IsDigit(u[end - 1])) --end;
  if (end == u.size()) return std::nullopt;
  constexpr std::string_view kTrack = "trackID=";
  if (end < kTrack.size() || u.substr(end - kTrack.size(), kTrack.size()) != kTrack) return std::nullopt;
  const size_t base = end - kTrack.size();
  if (base < 2 || u[base - 1] != '/') return std::nullopt;  // ".+/": something before the "/"
  if (u.substr(0, base).find('\n') != std::string_view::npos) return std::nullopt;
  return u.substr(0, base);
}

bool URLMatches(const std::optional<base::URL>& u, std::string_view uri, bool is_setup) {
  // A request without URL has the target "*" (RFC 2326 section 6.1).
  if (!u) return uri == "*";
  if (uri.starts_with("/") && uri == u->RequestURI()) return true;
  const std::string full = u->String();
  if (uri == full) return true;
  if (is_setup) {
    if (auto base = TrackBase(full)) {
      if (uri == *base) return true;
      if (std::string(uri) + "/" == *base) return true;
    }
  }
  return false;
}

}  // namespace

common::Status Verify(const base::Request& req, std::string_view user, std::string_view pass,
                      std::span<const VerifyMethod> methods, std::string_view realm, std::string_view nonce) {
  methods = OrDefault(methods);
  headers::Authorization auth;
  const auto it = req.Header.find("Authorization");
  if (auto ok = auth.Unmarshal(it != req.Header.end() ? it->second : base::HeaderValue{}); !ok) {
    return common::Fail(ok.error());
  }

  if (auth.Method == headers::AuthMethodBasic) {
    if (!Contains(methods, VerifyMethodBasic)) return common::Fail("no supported authentication methods found");
    // Both compared, so the time taken tells nothing of which one differs.
    const bool user_ok = SecretEqual(auth.Username, user);
    const bool pass_ok = SecretEqual(auth.BasicPass, pass);
    if (!user_ok || !pass_ok) return common::Fail("authentication failed");
    return common::Ok();
  }

  const headers::AuthAlgorithm alg = auth.Algorithm.value_or(headers::AuthAlgorithmMD5);
  const bool allowed = (alg == headers::AuthAlgorithmMD5 && Contains(methods, VerifyMethodDigestMD5)) ||
                       (alg == headers::AuthAlgorithmSHA256 && Contains(methods, VerifyMethodDigestSHA256));
  if (!allowed) return common::Fail("no supported authentication methods found");
  // A connection that never drew its nonce has issued no Digest challenge,
  // so no Digest answer can be valid (an empty nonce would match any reuse).
  if (nonce.empty() || auth.Nonce != nonce) return common::Fail("wrong nonce");
  if (auth.Realm != realm) return common::Fail("wrong realm");
  if (auth.Username != user) return common::Fail("authentication failed");
  if (!URLMatches(req.URL, auth.URI, req.Method == base::Setup)) return common::Fail("wrong URL");
  const std::string want = detail::DigestResponse(alg, user, realm, pass, nonce, req.Method, auth.URI);
  if (!SecretEqual(auth.Response, want)) return common::Fail("authentication failed");
  return common::Ok();
}

common::Result<std::string> GenerateNonce() { return common::RandomHex(16); }

common::Status EnsureNonce(std::string& nonce) {
  if (!nonce.empty()) return common::Ok();
  auto n = GenerateNonce();
  if (!n) return common::Fail(n.error());
  nonce = std::move(*n);
  return common::Ok();
}

base::HeaderValue GenerateWWWAuthenticate(std::span<const VerifyMethod> methods, std::string_view realm,
                                          std::string_view nonce) {
  base::HeaderValue out;
  for (const VerifyMethod m : OrDefault(methods)) {
    headers::Authenticate a;
    a.Realm = std::string(realm);
    if (m == VerifyMethodBasic) {
      a.Method = headers::AuthMethodBasic;
    } else {
      a.Method = headers::AuthMethodDigest;
      a.Nonce = std::string(nonce);
      a.Algorithm = m == VerifyMethodDigestSHA256 ? headers::AuthAlgorithmSHA256 : headers::AuthAlgorithmMD5;
    }
    out.push_back(a.Marshal()[0]);
  }
  return out;
}

}  // namespace rivelka::auth
