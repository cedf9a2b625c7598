// Diffie-Hellman of the encrypted RTMP handshake: the 1024-bit prime of the
// Second Oakley Group (RFC 2409 section 6.2), generator 2.
#pragma once

#include <array>

#include "common/error.hpp"
#include "rtmplib/handshake/packets.hpp"

namespace marvoth::handshake {

// p1024, big-endian.
extern const std::array<uint8_t, dhKeyLength> p1024;
// (p1024 - 1) / 2, the order of the subgroup that public keys must lie in.
extern const std::array<uint8_t, dhKeyLength> q1024;

using PrivateKey = std::array<uint8_t, dhKeyLength>;

// A private key of 128 random bytes (used without reduction modulo p) and
// its public key 2^x mod p, padded to 128 bytes.
[[nodiscard]] common::Status dhGenerateKeyPair(const RandomSource& random, PrivateKey& priv, PublicKey& pub);

// Fails with "key is < 2", "key is >= p" or "y^q mod p is != 1".
[[nodiscard]] common::Status dhValidatePublicKey(const PublicKey& y);

// y^x mod p, padded to 128 bytes.
[[nodiscard]] common::Result<std::array<uint8_t, dhKeyLength>> dhComputeSharedSecret(const PrivateKey& x,
                                                                                     const PublicKey& y);

}  // namespace marvoth::handshake
