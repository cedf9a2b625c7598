// JSON Web Tokens (RFC 7519) signed with public keys, verified against a
// JSON Web Key Set (RFC 7517).
//
//   auto keys = jwt::ParseKeySet(jwksDocument);            // RSA, EC and OKP keys
//   auto claims = jwt::Verify(token, **keys, {.Issuer = "...", .Now = now});
//
// Accepted signatures (RFC 7518 section 3, RFC 8037): RS256/384/512 and
// PS256/384/512 with RSA keys of 2048 to 16384 bits, ES256/384/512 with keys
// on P-256/P-384/P-521, and EdDSA with Ed25519 or Ed448 keys. The token's
// algorithm must fit the key's type (and the key's own "alg", when it has
// one). "none" and the HMAC algorithms are refused: a key set is public, so
// a token signed with a shared secret could be made by anyone who reads it.
//
// The key is the one whose "kid" the token names; a token without "kid" may
// be signed by any key of the set that fits its algorithm. The time claims
// are checked without tolerance: "exp" must lie after now, "nbf" not after
// now.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "internal/conf/jsonwrapper/json_fwd.hpp"

namespace velm::auth::jwt {

// The longest token accepted, in bytes.
inline constexpr size_t MaxTokenSize = 64 * 1024;

struct Expect {
  // When not empty, "iss" must equal it.
  std::string Issuer;
  // When not empty, "aud" (a text or a list of texts) must contain it.
  std::string Audience;
  std::chrono::system_clock::time_point Now;
};

class KeySet {
 public:
  struct Key;
  KeySet();
  ~KeySet();
  KeySet(KeySet&&) noexcept;
  KeySet& operator=(KeySet&&) noexcept;

  // The number of usable keys.
  [[nodiscard]] size_t Size() const;

 private:
  friend common::Result<KeySet> ParseKeySet(std::string_view document);
  friend common::Result<conf::jsonwrapper::JSON> Verify(std::string_view token, const KeySet& keys,
                                                        const Expect& expect);
  std::vector<std::unique_ptr<Key>> keys_;
};

// Reads a key set document ({"keys": [...]}). Keys of other types or curves
// are left out; a key of a supported type with missing or invalid members
// fails the whole set.
[[nodiscard]] common::Result<KeySet> ParseKeySet(std::string_view document);

// Checks the token's form, signature and registered claims, and returns its
// claims object.
[[nodiscard]] common::Result<conf::jsonwrapper::JSON> Verify(std::string_view token, const KeySet& keys,
                                                             const Expect& expect);

}  // namespace velm::auth::jwt
