// The hashes and big-number arithmetic of the RTMP library, from OpenSSL's
// libcrypto. This is the one module of the library that includes OpenSSL
// headers.
//
//   auto d = crypto::HMACSHA256(key, {part1, part2});   // 32 bytes
//   auto y = crypto::ModExp(base, exponent, modulus);    // big-endian, minimal
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace marvoth::crypto {

using Digest256 = std::array<uint8_t, 32>;

// HMAC-SHA256 of the concatenated parts.
Digest256 HMACSHA256(common::ByteView key, std::initializer_list<common::ByteView> parts);

// MD5 of the concatenated parts.
std::array<uint8_t, 16> MD5(std::initializer_list<common::ByteView> parts);

// base^exponent mod modulus, all big-endian unsigned integers; the result
// without leading zero bytes (empty for 0). Fails only when OpenSSL runs out
// of memory or the modulus is 0.
[[nodiscard]] common::Result<common::Bytes> ModExp(common::ByteView base, common::ByteView exponent,
                                                   common::ByteView modulus);

// Compares two big-endian unsigned integers: negative, 0 or positive.
int Compare(common::ByteView a, common::ByteView b);

}  // namespace marvoth::crypto
