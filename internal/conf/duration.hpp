// Durations of the configuration.
//
// A `Duration` is a signed count of nanoseconds written as text: an optional
// whole-day prefix, then the standard duration text, and zero as the empty
// text ("10s", "1m30s", "1d", "1d12h0m0s", "400ms", "-1m30s", ""). Reading
// accepts "-?[0-9]+d" in front of a standard duration ("1d2h"; when the days
// are negative the whole value is negated), a standard duration alone
// ("90s", "1h30m", "1.5s", "0"), or the empty text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "internal/conf/jsonwrapper/json_fwd.hpp"

namespace velm::conf {

class Duration {
 public:
  constexpr Duration() = default;
  template <typename Rep, typename Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT(google-explicit-constructor)
      : d_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}

  constexpr operator std::chrono::nanoseconds() const { return d_; }  // NOLINT(google-explicit-constructor)
  [[nodiscard]] constexpr std::chrono::nanoseconds Nanoseconds() const { return d_; }

  // Reads the text form; fails with the duration reader's message
  // (`time: invalid duration "x"`, `time: missing unit in duration "5"`,
  // `time: unknown unit "d" in duration "1.5d"`).
  [[nodiscard]] static common::Result<Duration> Parse(std::string_view text);

  // The text form (the empty text for zero).
  [[nodiscard]] std::string String() const;

  [[nodiscard]] common::Status UnmarshalJSON(const jsonwrapper::JSON& value);
  [[nodiscard]] jsonwrapper::JSON MarshalJSON() const;
  [[nodiscard]] common::Status UnmarshalEnv(std::string_view name, std::string_view value);

  friend constexpr bool operator==(Duration a, Duration b) { return a.d_ == b.d_; }
  friend constexpr auto operator<=>(Duration a, Duration b) { return a.d_ <=> b.d_; }

 private:
  std::chrono::nanoseconds d_{0};
};

// The standard duration text without the day prefix: "1h0m0s", "1.5ms"
// (reading is `Duration::Parse`).
[[nodiscard]] common::Result<int64_t> ParseStandardDuration(std::string_view text);

}  // namespace velm::conf
