/*
 * Reads a JSON Web Key Set into OpenSSL public keys and checks signed tokens against it.
 * ParseKeySet turns the usable entries of the list into keys with a type, an id and an optional
 * algorithm. Verify splits and decodes a token, picks candidate keys by id or, without one, by
 * fit, and tests the signature before it judges the claims. Key members and token segments pass
 * through the same strict base64url decoder. Failures come back as results with an error text that
 * names the step.
 */
#include "internal/auth/jwt.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <optional>

#include "common/bytes.hpp"
#include "common/format.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"

namespace velm::auth::jwt {

using conf::jsonwrapper::JSON;

namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

struct BNFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BN = std::unique_ptr<BIGNUM, BNFree>;

enum class KeyType { RSA, P256, P384, P521, Ed25519, Ed448 };

std::string_view KeyTypeName(KeyType t) {
  switch (t) {
    case KeyType::RSA: return "RSA";
    case KeyType::P256: return "EC P-256";
    case KeyType::P384: return "EC P-384";
    case KeyType::P521: return "EC P-521";
    case KeyType::Ed25519: return "OKP Ed25519";
    case KeyType::Ed448: return "OKP Ed448";
  }
  return "";
}

// The signing algorithms of RFC 7518 section 3 and RFC 8037 that fit public
// keys.
enum class Family { RSAPKCS1, RSAPSS, ECDSA, EdDSA };

struct Algorithm {
  std::string_view name;
  Family family;
  const EVP_MD* (*md)();  // nullptr for EdDSA
  std::optional<KeyType> curve;  // ECDSA: the one curve it is defined on
};

// Lets VerifySignature call md for each row without a null test; OpenSSL expects a null digest for
// Ed25519 and Ed448.
const EVP_MD* NoDigest() { return nullptr; }

constexpr std::array<Algorithm, 10> kAlgorithms{{
    {"RS256", Family::RSAPKCS1, EVP_sha256, std::nullopt},
    {"RS384", Family::RSAPKCS1, EVP_sha384, std::nullopt},
    {"RS512", Family::RSAPKCS1, EVP_sha512, std::nullopt},
    {"PS256", Family::RSAPSS, EVP_sha256, std::nullopt},
    {"PS384", Family::RSAPSS, EVP_sha384, std::nullopt},
    {"PS512", Family::RSAPSS, EVP_sha512, std::nullopt},
    {"ES256", Family::ECDSA, EVP_sha256, KeyType::P256},
    {"ES384", Family::ECDSA, EVP_sha384, KeyType::P384},
    {"ES512", Family::ECDSA, EVP_sha512, KeyType::P521},
    {"EdDSA", Family::EdDSA, NoDigest, std::nullopt},
}};

bool Fits(const Algorithm& alg, KeyType key) {
  switch (alg.family) {
    case Family::RSAPKCS1:
    case Family::RSAPSS: return key == KeyType::RSA;
    // ES256 fits a P-256 key and not a P-384 one; an absent curve would equal no key type.
    case Family::ECDSA: return alg.curve == key;
    case Family::EdDSA: return key == KeyType::Ed25519 || key == KeyType::Ed448;
  }
  return false;
}

// base64url without padding (RFC 7515 section 2), strict: other characters,
// padding and non-zero unused bits are refused.
std::optional<common::Bytes> DecodeSegment(std::string_view text) {
  // One character beyond a multiple of four carries 6 bits, which cannot fill a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  common::Bytes out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // For TQ the values are 19 and 16: acc becomes 19 * 64 + 16 = 1232 with 12 bits, the byte is
    // 1232 >> 4 = 77, and the 4 bits left are zero. TR gives 1233 and the same byte but leaves 1,
    // so the check after the loop refuses it; otherwise two texts would stand for the same bytes.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // unused bits must be zero
  return out;
}

// Clears OpenSSL's error queue of this thread when a step failed, so that
// nothing stale reaches the next user of the queue.
struct ClearErrors {
  ~ClearErrors() { ERR_clear_error(); }
};

// An absent member gives nullopt, and a member of another type gives nullopt and sets bad. bad is
// not cleared here, so a caller starts it at false and can test it once after several calls.
std::optional<std::string> TextMember(const JSON& object, std::string_view key, bool& bad) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (!it->is_string()) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// bad is not read, because a missing member and one of another type get the same error. An empty
// text decodes to zero bytes without failing, so emptiness is tested on its own.
common::Result<common::Bytes> KeyBytes(const JSON& jwk, std::string_view member) {
  bool bad = false;
  auto text = TextMember(jwk, member, bad);
  if (!text) return common::Fail(common::Sprintf("invalid JWK: member %q is missing or not a text", member));
  auto bytes = DecodeSegment(*text);
  if (!bytes || bytes->empty()) return common::Fail(common::Sprintf("invalid JWK: member %q is not base64url", member));
  return std::move(*bytes);
}

// The builder stays the caller's to free, while the parameter array and the context are freed here
// on both outcomes. OpenSSL's free functions accept null, so one cleanup serves a failure at any
// step.
common::Result<PKey> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  ClearErrors clear;
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* pkey = nullptr;
  const bool ok = params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok) {
    EVP_PKEY_free(pkey);
    return common::Fail("invalid JWK: the key is not valid");
  }
  return PKey(pkey);
}

common::Result<PKey> RSAKey(const JSON& jwk) {
  auto n = KeyBytes(jwk, "n");
  if (!n) return common::Fail(n.error());
  auto e = KeyBytes(jwk, "e");
  if (!e) return common::Fail(e.error());
  BN bn_n(BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr));
  BN bn_e(BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr));
  if (!bn_n || !bn_e) return common::Fail("invalid JWK: the key is not valid");
  // Counts the bits of the number, not of its encoding: 256 bytes that start with a zero byte give
  // at most 2040 bits and are refused. The limits 2048 and 16384 are themselves accepted.
  const int bits = BN_num_bits(bn_n.get());
  if (bits < 2048 || bits > 16384) {
    return common::Fail(common::Sprintf("invalid JWK: RSA keys of %d bits are not accepted", bits));
  }
  // Zero is caught as even. With exponent 1 a signature would equal the padded message and need no
  // private key. The common 65537 is odd and 17 bits long.
  if (!BN_is_odd(bn_e.get()) || BN_is_one(bn_e.get()) || BN_num_bits(bn_e.get()) > 64) {
    return common::Fail("invalid JWK: the RSA exponent is not valid");
  }
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return common::Fail("invalid JWK: the key is not valid");
  // The builder keeps references to the numbers until FromParams converts them, so bn_n and bn_e
  // must live until then.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e.get());
  auto key = FromParams("RSA", bld);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

common::Result<PKey> ECKey(const JSON& jwk, const char* group, size_t size) {
  auto x = KeyBytes(jwk, "x");
  if (!x) return common::Fail(x.error());
  auto y = KeyBytes(jwk, "y");
  if (!y) return common::Fail(y.error());
  // The point is a prefix byte, x and y without lengths, so a short coordinate would move the
  // border between them. Leading zero bytes must be present: for P-256 x and y have 32 bytes each
  // and the point 65.
  if (x->size() != size || y->size() != size) return common::Fail("invalid JWK: the EC point has the wrong size");
  // The uncompressed point (SEC 1 section 2.3.3).
  common::Bytes point{0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  if (bld == nullptr) return common::Fail("invalid JWK: the key is not valid");
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  auto key = FromParams("EC", bld);
  OSSL_PARAM_BLD_free(bld);
  if (!key) return key;
  // The point must lie on the curve.
  ClearErrors clear;
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr);
  const bool valid = check != nullptr && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!valid) return common::Fail("invalid JWK: the EC point is not on the curve");
  return key;
}

common::Result<PKey> OKPKey(const JSON& jwk, int type, size_t size) {
  auto x = KeyBytes(jwk, "x");
  if (!x) return common::Fail(x.error());
  if (x->size() != size) return common::Fail("invalid JWK: the public key has the wrong size");
  ClearErrors clear;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(type, nullptr, x->data(), x->size());
  if (pkey == nullptr) return common::Fail("invalid JWK: the key is not valid");
  return PKey(pkey);
}

// An ECDSA signature of JWS (R and S, each padded to the curve's size) in
// the DER form that OpenSSL verifies.
std::optional<common::Bytes> ECDSASignatureToDER(common::ByteView sig) {
  // VerifySignature has checked the length, so it is even. For P-256 the 64 bytes split into R at
  // 0 to 31 and S at 32 to 63.
  const size_t half = sig.size() / 2;
  BIGNUM* r = BN_bin2bn(sig.data(), static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr);
  ECDSA_SIG* es = ECDSA_SIG_new();
  // On success es becomes the owner of r and s, and freeing es is enough. When a step fails they
  // still belong to this function, so they are freed one by one.
  if (r == nullptr || s == nullptr || es == nullptr || ECDSA_SIG_set0(es, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(es);
    return std::nullopt;
  }
  std::optional<common::Bytes> out;
  // A null pointer asks OpenSSL to allocate the buffer, which is why OPENSSL_free releases it
  // after the copy.
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(es, &der);
  if (len > 0) out.emplace(der, der + len);
  OPENSSL_free(der);
  ECDSA_SIG_free(es);
  return out;
}

// Bytes of one coordinate, and so of R and of S. 521 bits do not fit in 65 bytes (520 bits), hence
// 66.
size_t CurveSize(KeyType t) {
  switch (t) {
    case KeyType::P256: return 32;
    case KeyType::P384: return 48;
    case KeyType::P521: return 66;
    default: return 0;
  }
}

}  // namespace

struct KeySet::Key {
  std::string kid;
  std::optional<std::string> alg;
  KeyType type{};
  PKey pkey;
};

// Defaulted at this point because destroying the key pointers needs the complete Key, defined just
// above.
KeySet::KeySet() = default;
KeySet::~KeySet() = default;
KeySet::KeySet(KeySet&&) noexcept = default;
KeySet& KeySet::operator=(KeySet&&) noexcept = default;

size_t KeySet::Size() const { return keys_.size(); }

// One malformed signing key fails the whole document, while keys for another use and of unknown
// types are skipped. The result can hold fewer keys than the list, even none; Verify then finds no
// candidate.
common::Result<KeySet> ParseKeySet(std::string_view document) {
  auto doc = conf::jsonwrapper::Parse(document);
  if (!doc) return common::Fail(doc.error());
  if (!doc->is_object()) return common::Fail("invalid JWKS: not a JSON object");
  const auto list = doc->find("keys");
  if (list == doc->end() || !list->is_array()) return common::Fail("invalid JWKS: \"keys\" is missing or not a list");

  KeySet set;
  for (const auto& jwk : *list) {
    if (!jwk.is_object()) return common::Fail("invalid JWK: not a JSON object");
    bool bad = false;
    const auto kty = TextMember(jwk, "kty", bad);
    const auto use = TextMember(jwk, "use", bad);
    auto kid = TextMember(jwk, "kid", bad);
    auto alg = TextMember(jwk, "alg", bad);
    const auto crv = TextMember(jwk, "crv", bad);
    if (bad || !kty) return common::Fail("invalid JWK: \"kty\", \"use\", \"kid\", \"alg\" or \"crv\" is not a text");
    if (use && *use != "sig") continue;  // an encryption key

    auto key = std::make_unique<KeySet::Key>();
    common::Result<PKey> pkey = common::Fail("");
    // An absent crv compares unequal to each name, so an EC or OKP key without one ends in the
    // last branch and is skipped, not refused.
    if (*kty == "RSA") {
      key->type = KeyType::RSA;
      pkey = RSAKey(jwk);
    } else if (*kty == "EC" && crv == "P-256") {
      key->type = KeyType::P256;
      pkey = ECKey(jwk, "prime256v1", 32);
    } else if (*kty == "EC" && crv == "P-384") {
      key->type = KeyType::P384;
      pkey = ECKey(jwk, "secp384r1", 48);
    } else if (*kty == "EC" && crv == "P-521") {
      key->type = KeyType::P521;
      pkey = ECKey(jwk, "secp521r1", 66);
    } else if (*kty == "OKP" && crv == "Ed25519") {
      key->type = KeyType::Ed25519;
      pkey = OKPKey(jwk, EVP_PKEY_ED25519, 32);
    } else if (*kty == "OKP" && crv == "Ed448") {
      key->type = KeyType::Ed448;
      pkey = OKPKey(jwk, EVP_PKEY_ED448, 57);
    } else {
      continue;  // a type or curve that signs nothing we accept
    }
    if (!pkey) return common::Fail(pkey.error());
    key->pkey = std::move(*pkey);
    key->kid = kid.value_or("");
    key->alg = std::move(alg);
    set.keys_.push_back(std::move(key));
  }
  return set;
}

namespace {

bool VerifySignature(const Algorithm& alg, EVP_PKEY* pkey, std::string_view signed_part, common::ByteView sig,
                     KeyType type) {
  ClearErrors clear;
  common::Bytes der;
  if (alg.family == Family::ECDSA) {
    // ES256 needs 64 bytes and ES512 needs 132; other lengths end here, before the split into
    // halves.
    if (sig.size() != 2 * CurveSize(type)) return false;
    auto converted = ECDSASignatureToDER(sig);
    if (!converted) return false;
    der = std::move(*converted);
    // sig becomes a view of der, so der is declared outside this block to outlive it.
    sig = der;
  }
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(md, &pctx, alg.md(), nullptr, pkey) == 1;
  // PKCS #1 v1.5 is OpenSSL's default for RSA keys, so the RS methods need no setting. PSS has to
  // be chosen after the init, which provides pctx.
  if (ok && alg.family == Family::RSAPSS) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1;
  }
  // Ed25519 and Ed448 need this one-shot call, as they cannot be fed in pieces. Failure is not
  // always 0, so success is tested as exactly 1.
  ok = ok && EVP_DigestVerify(md, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                              signed_part.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

common::Result<JSON> DecodeObject(std::string_view segment, std::string_view what) {
  auto bytes = DecodeSegment(segment);
  if (!bytes) return common::Fail(common::Sprintf("token is malformed: could not base64 decode %s", what));
  auto value = conf::jsonwrapper::Parse(common::AsString(*bytes));
  if (!value || !value->is_object()) {
    return common::Fail(common::Sprintf("token is malformed: could not JSON decode %s", what));
  }
  return std::move(*value);
}

// Types are checked before values, so the get calls further down meet the type they ask for. An
// absent claim passes unless expect names an issuer or audience; iat is checked for its type
// alone.
common::Status CheckClaims(const JSON& claims, const Expect& expect) {
  const double now =
      std::chrono::duration<double>(expect.Now.time_since_epoch()).count();
  for (const char* key : {"exp", "nbf", "iat"}) {
    const auto it = claims.find(key);
    if (it != claims.end() && !it->is_number()) {
      return common::Fail(common::Sprintf("token has invalid claims: %s is not a number", key));
    }
  }
  for (const char* key : {"iss", "sub", "jti"}) {
    const auto it = claims.find(key);
    if (it != claims.end() && !it->is_string()) {
      return common::Fail(common::Sprintf("token has invalid claims: %s is not a text", key));
    }
  }
  // A single text and a list of texts are brought to one form, so one match in the list is enough
  // below.
  std::vector<std::string> audience;
  if (const auto it = claims.find("aud"); it != claims.end()) {
    if (it->is_string()) {
      audience.push_back(it->get<std::string>());
    } else if (it->is_array()) {
      for (const auto& a : *it) {
        if (!a.is_string()) return common::Fail("token has invalid claims: aud is not a text or a list of texts");
        audience.push_back(a.get<std::string>());
      }
    } else {
      return common::Fail("token has invalid claims: aud is not a text or a list of texts");
    }
  }

  // Neither time bound has leeway. With exp at 1000 a token is good at 999.5 and expired at 1000;
  // with nbf at 1000 it is good from 1000 on.
  if (const auto it = claims.find("exp"); it != claims.end() && !(now < it->get<double>())) {
    return common::Fail("token has invalid claims: token is expired");
  }
  if (const auto it = claims.find("nbf"); it != claims.end() && now < it->get<double>()) {
    return common::Fail("token has invalid claims: token is not valid yet");
  }
  if (!expect.Issuer.empty()) {
    const auto it = claims.find("iss");
    if (it == claims.end() || it->get<std::string>() != expect.Issuer) {
      return common::Fail("token has invalid claims: token has invalid issuer");
    }
  }
  if (!expect.Audience.empty() && std::find(audience.begin(), audience.end(), expect.Audience) == audience.end()) {
    return common::Fail("token has invalid claims: token has invalid audience");
  }
  return common::Ok();
}

}  // namespace

// The length limit comes before any decoding, which bounds the work for one token. The claims are
// decoded before the signature is tested, but are judged and returned only after a key has
// verified the text.
common::Result<JSON> Verify(std::string_view token, const KeySet& keys, const Expect& expect) {
  if (token.size() > MaxTokenSize) return common::Fail("token is malformed: token is too long");
  const size_t dot1 = token.find('.');
  // Exactly two dots must be there. For a.b.c dot1 is 1 and dot2 is 3, so the signed part is a.b,
  // the claims are b and the signature is c.
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return common::Fail("token is malformed: token contains an invalid number of segments");
  }
  // The signature covers the encoded text as sent, so this is a view of the token and not a new
  // encoding of the parsed parts.
  const std::string_view signed_part = token.substr(0, dot2);

  auto header = DecodeObject(token.substr(0, dot1), "header");
  if (!header) return common::Fail(header.error());
  bool bad = false;
  const auto alg_name = TextMember(*header, "alg", bad);
  const auto kid = TextMember(*header, "kid", bad);
  if (bad || !alg_name) return common::Fail("token is malformed: \"alg\" or \"kid\" is missing or not a text");
  if (*alg_name == "none") return common::Fail("token is unverifiable: signing method none is not allowed");
  // HMAC methods sign and verify with one shared secret, whereas the set holds public keys, which
  // must not serve as secrets.
  if (alg_name->starts_with("HS")) {
    return common::Fail(common::Sprintf("token is unverifiable: signing method %s is not allowed", *alg_name));
  }
  const Algorithm* alg = nullptr;
  for (const auto& a : kAlgorithms) {
    if (a.name == *alg_name) alg = &a;
  }
  if (alg == nullptr) {
    return common::Fail(common::Sprintf("token is unverifiable: signing method %s is not supported", *alg_name));
  }
  // RFC 7515 section 4.1.11: extensions marked critical must be understood;
  // none are.
  if (header->contains("crit")) {
    return common::Fail("token is unverifiable: critical header parameters are not supported");
  }

  auto claims = DecodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims");
  if (!claims) return common::Fail(claims.error());
  const auto sig = DecodeSegment(token.substr(dot2 + 1));
  if (!sig) return common::Fail("token is malformed: could not base64 decode signature");

  std::vector<const KeySet::Key*> candidates;
  // Several keys may share one id; if one of them does not fit the method, the token is refused
  // without trying the others. Without a kid, keys that do not fit are merely left out, and the
  // rest are tried in the order of the set.
  if (kid) {
    for (const auto& k : keys.keys_) {
      if (k->kid == *kid) candidates.push_back(k.get());
    }
    if (candidates.empty()) {
      return common::Fail(common::Sprintf("token is unverifiable: key %q is not in the key set", *kid));
    }
    for (const auto* k : candidates) {
      if (!Fits(*alg, k->type) || (k->alg && *k->alg != alg->name)) {
        return common::Fail(common::Sprintf("token is unverifiable: signing method %s does not fit the %s key %q",
                                            alg->name, KeyTypeName(k->type), *kid));
      }
    }
  } else {
    for (const auto& k : keys.keys_) {
      if (Fits(*alg, k->type) && (!k->alg || *k->alg == alg->name)) candidates.push_back(k.get());
    }
    if (candidates.empty()) {
      return common::Fail(
          common::Sprintf("token is unverifiable: no key of the key set fits signing method %s", alg->name));
    }
  }

  bool verified = false;
  for (const auto* k : candidates) {
    if (VerifySignature(*alg, k->pkey.get(), signed_part, *sig, k->type)) {
      verified = true;
      break;
    }
  }
  if (!verified) return common::Fail("token signature is invalid");
  if (auto st = CheckClaims(*claims, expect); !st) return common::Fail(st.error());
  return std::move(*claims);
}

}  // namespace velm::auth::jwt
