// The three packets of the RTMP handshake and the digest scheme of its
// encrypted variant.
//
//   C0/S0  1 byte      version: 3 plain, 6 encrypted
//   C1/S1  1536 bytes  time (4), version (4), data (1528)
//   C2/S2  1536 bytes  time (4), time2 (4), data (1528)
//
// In the encrypted variant C1 and S1 carry, at positions that their own
// bytes select (two schemes), an HMAC-SHA256 digest and a Diffie-Hellman
// public key; C2 and S2 carry a digest, in their last 32 bytes, keyed by the
// peer's C1 or S1 digest. The keys are the published texts of the RTMP
// handshake.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtmplib/crypto/crypto.hpp"

namespace marvoth::handshake {

inline constexpr size_t c1s1Size = 1536;
inline constexpr size_t c2s2Size = 1536;
inline constexpr size_t dataSize = 1528;
inline constexpr size_t digestLength = 32;
inline constexpr size_t digestPointerPos1 = 0;
inline constexpr size_t digestChunkPos1 = 4;
inline constexpr size_t digestPointerPos2 = 764;
inline constexpr size_t digestChunkPos2 = 768;
inline constexpr size_t digestChunkLength = 728;
inline constexpr size_t publicKeyPointerPos1 = 1524;
inline constexpr size_t publicKeyChunkPos1 = 764;
inline constexpr size_t publicKeyPointerPos2 = 760;
inline constexpr size_t publicKeyChunkPos2 = 0;
inline constexpr size_t publicKeyChunkLength = 632;
inline constexpr size_t c2s2DigestPos = 1496;
inline constexpr size_t dhKeyLength = 128;
inline constexpr uint32_t encryptedVersion = 0x03050101;

// "Genuine Adobe Flash Player 001": keys the digest of C1.
extern const common::ByteView clientKeyC1;
// "Genuine Adobe Flash Media Server 001": keys the digest of S1.
extern const common::ByteView serverKeyS1;
// The 32 fixed bytes appended to both texts for C2 and S2.
extern const common::ByteView randomCrud;
extern const common::ByteView clientKeyC2;  // clientKeyC1 + randomCrud
extern const common::ByteView serverKeyS2;  // serverKeyS1 + randomCrud

using Digest = crypto::Digest256;
using PublicKey = std::array<uint8_t, dhKeyLength>;

// Fills a buffer with cryptographically secure random bytes; replaced by
// tests. Its error ends the handshake.
using RandomSource = std::function<common::Status(std::span<uint8_t>)>;
// The platform's secure random source.
common::Status cryptoRandRead(std::span<uint8_t> out);

struct C0S0 {
  uint8_t Version = 3;

  // Fails with "invalid rtmp version (%d)" for versions other than 3 and 6.
  [[nodiscard]] common::Status Unmarshal(uint8_t b);
  [[nodiscard]] uint8_t Marshal() const { return Version; }
};

struct C1S1 {
  uint32_t Time = 0;
  uint32_t Version = 0;
  std::array<uint8_t, dataSize> Data{};

  void Unmarshal(std::span<const uint8_t, c1s1Size> b);
  void MarshalTo(std::span<uint8_t, c1s1Size> out) const;

  // The digest of the packet with its digest at `pos` (an offset into Data)
  // left out.
  [[nodiscard]] Digest computeDigest(common::ByteView key, size_t pos) const;
  // The digest found under one scheme (1 or 2), when it validates.
  [[nodiscard]] bool validateDigest(common::ByteView key, int scheme, Digest& digest, PublicKey& publicKey) const;
  // Tries scheme 1, then 2: the peer's digest and public key. Fails with
  // "unable to validate C1/S1 digest".
  [[nodiscard]] common::Status validate(common::ByteView key, Digest& digest, PublicKey& publicKey) const;
  // Random data, the scheme drawn by one more random byte, the public key
  // and the digest put in place; returns the digest.
  [[nodiscard]] common::Result<Digest> fill(common::ByteView key, const PublicKey& publicKey,
                                            const RandomSource& random);
};

struct C2S2 {
  uint32_t Time = 0;
  uint32_t Time2 = 0;
  std::array<uint8_t, dataSize> Data{};

  void Unmarshal(std::span<const uint8_t, c2s2Size> b);
  void MarshalTo(std::span<uint8_t, c2s2Size> out) const;

  // The digest keyed by HMAC(key, peerDigest) over the packet before its
  // last 32 bytes.
  [[nodiscard]] Digest computeDigest(common::ByteView key, const Digest& peerDigest) const;
  // Fails with "unable to validate C2/S2 digest".
  [[nodiscard]] common::Status validate(common::ByteView key, const Digest& peerDigest) const;
  [[nodiscard]] common::Status fill(common::ByteView key, const Digest& peerDigest, const RandomSource& random);
};

// The positions that a C1 or S1's data selects under a scheme.
size_t DigestPosition(const std::array<uint8_t, dataSize>& data, int scheme);
size_t PublicKeyPosition(const std::array<uint8_t, dataSize>& data, int scheme);

}  // namespace marvoth::handshake
