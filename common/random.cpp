/*
 * Draws random numbers, hex strings and UUIDs from libsodium. Each path passes through
 * EnsureSodium before its first draw, either directly or by way of RandomBytes.
 */
#include "common/random.hpp"

#include <sodium.h>

#include <cstdlib>

#include "common/encoding.hpp"

namespace common {
namespace {

void EnsureSodium() {
  // sodium_init is thread-safe and idempotent; a failure means the system has
  // no usable random source, and nothing secure can be done without one.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

}  // namespace

void RandomBytes(std::span<uint8_t> out) {
  EnsureSodium();
  randombytes_buf(out.data(), out.size());
}

uint32_t RandomUint32() {
  EnsureSodium();
  return randombytes_random();
}

uint64_t RandomUint64() {
  uint64_t v = 0;
  // Byte order doesn't matter here, since every bit pattern is equally likely.
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof(v)));
  return v;
}

uint32_t RandomBelow(uint32_t bound) {
  EnsureSodium();
  // Avoids the bias a plain remainder has when bound doesn't divide 2^32.
  return randombytes_uniform(bound);
}

std::string RandomHex(size_t bytes) {
  std::vector<uint8_t> buf(bytes);
  RandomBytes(buf);
  return HexEncode(buf);
}

UUID UUID::New() {
  UUID u;
  RandomBytes(u.bytes_);
  // Keeps the low four bits and fixes the high ones: 0xAB becomes 0x4B.
  u.bytes_[6] = static_cast<uint8_t>((u.bytes_[6] & 0x0F) | 0x40);  // version 4
  // Fixes only the top two bits, so the fourth group starts with 8, 9, a or b.
  u.bytes_[8] = static_cast<uint8_t>((u.bytes_[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

Result<UUID> UUID::Parse(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return Fail("invalid UUID length or format");
  }
  std::string hex;
  hex.reserve(32);
  for (char c : text) {
    if (c != '-') hex += c;
  }
  // A dash beyond the four expected ones leaves fewer than 32 characters. With exactly 32, the
  // decoded bytes fill the 16-byte array.
  if (hex.size() != 32) return Fail("invalid UUID length or format");
  auto bytes = HexDecode(hex);
  if (!bytes) return Fail("invalid UUID format");
  UUID u;
  std::copy(bytes->begin(), bytes->end(), u.bytes_.begin());
  return u;
}

std::string UUID::String() const {
  const std::string h = HexEncode(bytes_);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace common
