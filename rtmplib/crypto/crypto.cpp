#include "rtmplib/crypto/crypto.hpp"

#include <memory>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace marvoth::crypto {

namespace {

struct BNDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CTXDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BN = std::unique_ptr<BIGNUM, BNDeleter>;

BN FromBytes(common::ByteView b) {
  return BN(BN_bin2bn(b.empty() ? nullptr : b.data(), static_cast<int>(b.size()), nullptr));
}

// Leading zero bytes removed.
common::ByteView Trim(common::ByteView b) {
  size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  return b.subspan(i);
}

}  // namespace

Digest256 HMACSHA256(common::ByteView key, std::initializer_list<common::ByteView> parts) {
  Digest256 out{};
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  static const uint8_t empty = 0;
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? &empty : key.data(), key.size(), params) != 1) return out;
  for (const auto& p : parts) {
    if (!p.empty()) EVP_MAC_update(ctx.get(), p.data(), p.size());
  }
  EVP_MAC_final(ctx.get(), out.data(), &len, out.size());
  return out;
}

std::array<uint8_t, 16> MD5(std::initializer_list<common::ByteView> parts) {
  std::array<uint8_t, 16> out{};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return out;
  for (const auto& p : parts) {
    if (!p.empty()) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  return out;
}

common::Result<common::Bytes> ModExp(common::ByteView base, common::ByteView exponent, common::ByteView modulus) {
  BN b = FromBytes(base);
  BN e = FromBytes(exponent);
  BN m = FromBytes(modulus);
  BN r(BN_new());
  std::unique_ptr<BN_CTX, CTXDeleter> ctx(BN_CTX_new());
  if (!b || !e || !m || !r || !ctx) return common::Fail("out of memory");
  if (BN_is_zero(m.get())) return common::Fail("modulus is zero");
  if (BN_mod_exp(r.get(), b.get(), e.get(), m.get(), ctx.get()) != 1) return common::Fail("modular exponentiation failed");
  common::Bytes out(static_cast<size_t>(BN_num_bytes(r.get())));
  if (!out.empty()) BN_bn2bin(r.get(), out.data());
  return out;
}

int Compare(common::ByteView a, common::ByteView b) {
  a = Trim(a);
  b = Trim(b);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace marvoth::crypto
