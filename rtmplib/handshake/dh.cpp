#include "rtmplib/handshake/dh.hpp"

#include <algorithm>

#include "rtmplib/crypto/crypto.hpp"

namespace marvoth::handshake {

namespace {

std::array<uint8_t, dhKeyLength> Half(const std::array<uint8_t, dhKeyLength>& p) {
  // (p - 1) / 2 for an odd p: shift right by one bit.
  std::array<uint8_t, dhKeyLength> q{};
  uint8_t carry = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    q[i] = static_cast<uint8_t>((p[i] >> 1) | (carry << 7));
    carry = p[i] & 1;
  }
  return q;
}

// Pads a big-endian number to 128 bytes.
std::array<uint8_t, dhKeyLength> Pad(common::ByteView v) {
  std::array<uint8_t, dhKeyLength> out{};
  std::copy(v.begin(), v.end(), out.end() - static_cast<std::ptrdiff_t>(v.size()));
  return out;
}

}  // namespace

const std::array<uint8_t, dhKeyLength> p1024 = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
    0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6,
    0x49, 0x28, 0x66, 0x51, 0xEC, 0xE6, 0x53, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

const std::array<uint8_t, dhKeyLength> q1024 = Half(p1024);

common::Status dhGenerateKeyPair(const RandomSource& random, PrivateKey& priv, PublicKey& pub) {
  if (auto ok = random(priv); !ok) return ok;
  const uint8_t two = 2;
  auto y = crypto::ModExp({&two, 1}, priv, p1024);
  if (!y) return common::Fail(y.error());
  pub = Pad(*y);
  return common::Ok();
}

common::Status dhValidatePublicKey(const PublicKey& y) {
  const uint8_t two = 2;
  if (crypto::Compare(y, {&two, 1}) < 0) return common::Fail("key is < 2");
  if (crypto::Compare(y, p1024) >= 0) return common::Fail("key is >= p");
  auto r = crypto::ModExp(y, q1024, p1024);
  if (!r) return common::Fail(r.error());
  const uint8_t one = 1;
  if (crypto::Compare(*r, {&one, 1}) != 0) return common::Fail("y^q mod p is != 1");
  return common::Ok();
}

common::Result<std::array<uint8_t, dhKeyLength>> dhComputeSharedSecret(const PrivateKey& x, const PublicKey& y) {
  auto s = crypto::ModExp(y, x, p1024);
  if (!s) return common::Fail(s.error());
  return Pad(*s);
}

}  // namespace marvoth::handshake
