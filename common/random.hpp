// The cryptographically secure random source and random identifiers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common {

// Fills `out` from the operating system's secure generator.
void RandomBytes(std::span<uint8_t> out);
uint32_t RandomUint32();
uint64_t RandomUint64();
// Uniform in [0, bound); bound must be positive.
uint32_t RandomBelow(uint32_t bound);

// `bytes` random bytes as lower-case hexadecimal (a public link token is 16
// bytes, 32 characters).
std::string RandomHex(size_t bytes);

// A random (version 4) UUID.
class UUID {
 public:
  UUID() = default;
  static UUID New();
  // Accepts the canonical 36-character form, either case.
  static Result<UUID> Parse(std::string_view text);

  // Lower-case canonical form "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
  [[nodiscard]] std::string String() const;
  [[nodiscard]] const std::array<uint8_t, 16>& Bytes() const noexcept { return bytes_; }

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace common
