// Byte sizes of the configuration.
//
// A `StringSize` is an unsigned count of bytes written with a base-2 unit
// letter: "50M" is 52,428,800 bytes, "1.5K" is 1,536. Reading accepts a
// decimal number (a fraction is allowed) followed directly by one of B, K,
// KB, KiB, M, MB, MiB, G, GB, GiB, T, TB, TiB, P, PB, PiB, E, EB, EiB in any
// letter case, every unit a power of 1024. Writing uses the largest unit that
// gives an exact value with at most one decimal, so every size reads back as
// itself: 1,100,000 bytes are written "1100000B", not "1M".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "internal/conf/jsonwrapper/json_fwd.hpp"

namespace velm::conf {

class StringSize {
 public:
  constexpr StringSize() = default;
  constexpr StringSize(uint64_t bytes) : bytes_(bytes) {}  // NOLINT(google-explicit-constructor)
  constexpr operator uint64_t() const { return bytes_; }    // NOLINT(google-explicit-constructor)

  // Fails with "byte quantity must be a positive integer with a unit of
  // measurement like M, MB, MiB, G, GiB, or GB".
  [[nodiscard]] static common::Result<StringSize> Parse(std::string_view text);
  [[nodiscard]] std::string String() const;

  [[nodiscard]] common::Status UnmarshalJSON(const jsonwrapper::JSON& value);
  [[nodiscard]] jsonwrapper::JSON MarshalJSON() const;
  [[nodiscard]] common::Status UnmarshalEnv(std::string_view name, std::string_view value);

 private:
  uint64_t bytes_ = 0;
};

}  // namespace velm::conf
