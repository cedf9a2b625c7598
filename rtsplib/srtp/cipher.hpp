// The cryptographic primitives of the SRTP transforms, on OpenSSL EVP: AES-128
// in counter mode, HMAC-SHA1 and AES-128-GCM, each keyed once and then run
// per packet without allocating. Used by context.cpp only.
//
// Each object owns its OpenSSL context and is not safe for concurrent use.
// A method that returns false met a failure of OpenSSL (it does not happen
// with valid keys: callers turn it into "srtp: cipher failure").
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.hpp"

struct evp_cipher_ctx_st;
struct evp_mac_ctx_st;

namespace rivelka::srtp {

inline constexpr size_t AESBlockLength = 16;
inline constexpr size_t SHA1Length = 20;
inline constexpr size_t GCMIVLength = 12;
inline constexpr size_t GCMTagLength = 16;

// AES-128 in counter mode: XORs the key stream that starts at a 16-byte
// counter block over bytes in place (RFC 3711 section 4.1.1; the counter
// is the whole block, incremented as a big-endian number).
class AESCounter {
 public:
  AESCounter();
  ~AESCounter();
  AESCounter(const AESCounter&) = delete;
  AESCounter& operator=(const AESCounter&) = delete;

  [[nodiscard]] bool Init(common::ByteView key);  // 16 bytes
  [[nodiscard]] bool Apply(const uint8_t* iv, uint8_t* data, size_t n);

 private:
  evp_cipher_ctx_st* ctx_;
};

// HMAC-SHA1 with a fixed key over two pieces of input.
class HMACSHA1 {
 public:
  HMACSHA1();
  ~HMACSHA1();
  HMACSHA1(const HMACSHA1&) = delete;
  HMACSHA1& operator=(const HMACSHA1&) = delete;

  [[nodiscard]] bool Init(common::ByteView key);
  // out receives SHA1Length bytes.
  [[nodiscard]] bool Compute(common::ByteView a, common::ByteView b, uint8_t* out);

 private:
  evp_mac_ctx_st* ctx_;
};

// AES-128-GCM with a 12-byte IV and a 16-byte tag, in one direction.
class AESGCM {
 public:
  AESGCM();
  ~AESGCM();
  AESGCM(const AESGCM&) = delete;
  AESGCM& operator=(const AESGCM&) = delete;

  [[nodiscard]] bool Init(common::ByteView key, bool encrypt);
  // Encrypts data in place and writes the tag over the additional data
  // `aad1` then `aad2` and the ciphertext.
  [[nodiscard]] bool Seal(const uint8_t* iv, common::ByteView aad1, common::ByteView aad2, uint8_t* data, size_t n,
                          uint8_t* tag);
  // Decrypts data in place; false when the tag does not match (the data is
  // then garbage).
  [[nodiscard]] bool Open(const uint8_t* iv, common::ByteView aad1, common::ByteView aad2, uint8_t* data, size_t n,
                          const uint8_t* tag);

 private:
  evp_cipher_ctx_st* ctx_;
};

}  // namespace rivelka::srtp
