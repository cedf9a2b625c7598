/*
 * Wraps OpenSSL's EVP interface in three keyed objects, each holding one context from construction
 * to destruction. Init loads the algorithm and the key once; Apply, Compute, Seal and Open then
 * restart that context for each packet, with a fresh IV or from the keyed state, so a successful
 * Init has to come first. The algorithm objects behind them are function-local statics shared by
 * the whole process.
 */
#include "rtsplib/srtp/cipher.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <climits>

namespace rivelka::srtp {
namespace {

// Fetched once per process: an implicit fetch on every initialisation
// would look the algorithm up in the provider's tables each time.
const EVP_CIPHER* CTR() {
  // A null result is kept as well: after a failed fetch, each later Init returns false.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
  return c;
}

const EVP_CIPHER* GCM() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return c;
}

EVP_MAC* HMAC() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}

// EVP takes these lengths as int, so a larger size would change its value in the casts below.
bool FitsInt(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

}  // namespace

AESCounter::AESCounter() : ctx_(EVP_CIPHER_CTX_new()) {}
AESCounter::~AESCounter() { EVP_CIPHER_CTX_free(ctx_); }

bool AESCounter::Init(common::ByteView key) {
  // The constructor cannot report a failed allocation, so a null context is caught here. No IV is
  // given yet; Apply supplies one per packet.
  return ctx_ != nullptr && CTR() != nullptr && key.size() == 16 &&
         EVP_EncryptInit_ex(ctx_, CTR(), nullptr, key.data(), nullptr) == 1;
}

bool AESCounter::Apply(const uint8_t* iv, uint8_t* data, size_t n) {
  // The null cipher and key keep what Init loaded. Only the counter block is replaced, which
  // restarts the key stream at its first byte.
  if (!FitsInt(n) || EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv) != 1) return false;
  int out = 0;
  // Counter mode has no padding: n bytes in give n bytes out, and no final call is needed.
  return n == 0 || EVP_EncryptUpdate(ctx_, data, &out, data, static_cast<int>(n)) == 1;
}

HMACSHA1::HMACSHA1() : ctx_(HMAC() != nullptr ? EVP_MAC_CTX_new(HMAC()) : nullptr) {}
HMACSHA1::~HMACSHA1() { EVP_MAC_CTX_free(ctx_); }

bool HMACSHA1::Init(common::ByteView key) {
  // The constructor leaves ctx_ null both when the fetch and when the allocation failed.
  if (ctx_ == nullptr) return false;
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  return EVP_MAC_init(ctx_, key.data(), key.size(), params) == 1;
}

bool HMACSHA1::Compute(common::ByteView a, common::ByteView b, uint8_t* out) {
  // Without a key, init starts again from the state the key left: no
  // rehashing of the padded key per packet.
  size_t n = 0;
  // The two pieces are hashed as one message, a followed by b, so the caller need not join them in
  // a buffer.
  return EVP_MAC_init(ctx_, nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx_, a.data(), a.size()) == 1 &&
         (b.empty() || EVP_MAC_update(ctx_, b.data(), b.size()) == 1) &&
         EVP_MAC_final(ctx_, out, &n, SHA1Length) == 1 && n == SHA1Length;
}

AESGCM::AESGCM() : ctx_(EVP_CIPHER_CTX_new()) {}
AESGCM::~AESGCM() { EVP_CIPHER_CTX_free(ctx_); }

bool AESGCM::Init(common::ByteView key, bool encrypt) {
  // The IV length is never set, which leaves GCM's default of 12 bytes.
  return ctx_ != nullptr && GCM() != nullptr && key.size() == 16 &&
         EVP_CipherInit_ex(ctx_, GCM(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) == 1;
}

bool AESGCM::Seal(const uint8_t* iv, common::ByteView aad1, common::ByteView aad2, uint8_t* data, size_t n,
                  uint8_t* tag) {
  if (!FitsInt(n) || !FitsInt(aad1.size()) || !FitsInt(aad2.size())) return false;
  int out = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv) != 1) return false;
  // A null output marks the input as additional data, which must go in before the first byte of
  // the text. Two updates give the same tag as one over the joined pieces.
  if (!aad1.empty() && EVP_EncryptUpdate(ctx_, nullptr, &out, aad1.data(), static_cast<int>(aad1.size())) != 1) {
    return false;
  }
  if (!aad2.empty() && EVP_EncryptUpdate(ctx_, nullptr, &out, aad2.data(), static_cast<int>(aad2.size())) != 1) {
    return false;
  }
  if (n > 0 && EVP_EncryptUpdate(ctx_, data, &out, data, static_cast<int>(n)) != 1) return false;
  // GCM writes no bytes here; the call completes the tag, which can be read only afterwards.
  if (EVP_EncryptFinal_ex(ctx_, data + n, &out) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(GCMTagLength), tag) == 1;
}

bool AESGCM::Open(const uint8_t* iv, common::ByteView aad1, common::ByteView aad2, uint8_t* data, size_t n,
                  const uint8_t* tag) {
  if (!FitsInt(n) || !FitsInt(aad1.size()) || !FitsInt(aad2.size())) return false;
  int out = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv) != 1) return false;
  if (!aad1.empty() && EVP_DecryptUpdate(ctx_, nullptr, &out, aad1.data(), static_cast<int>(aad1.size())) != 1) {
    return false;
  }
  if (!aad2.empty() && EVP_DecryptUpdate(ctx_, nullptr, &out, aad2.data(), static_cast<int>(aad2.size())) != 1) {
    return false;
  }
  // The plaintext replaces the ciphertext before the tag is checked, so the data may be used only
  // once this method has returned true.
  if (n > 0 && EVP_DecryptUpdate(ctx_, data, &out, data, static_cast<int>(n)) != 1) return false;
  // The tag is only read by OpenSSL, whatever the constness of its API.
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(GCMTagLength), const_cast<uint8_t*>(tag)) != 1) {
    return false;
  }
  // This is where the tag is compared, so it has to be set before this call.
  return EVP_DecryptFinal_ex(ctx_, data + n, &out) == 1;
}

}  // namespace rivelka::srtp
