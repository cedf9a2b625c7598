// Pieces shared by every HLS playlist (RFC 8216 section 4): line reading, the
// "#EXTM3U" header, attribute lists, byte ranges, durations and the numbers
// found in tags.
//
//   auto [line, rest] = ReadLine(text);         // "#EXTINF:2,\r\nx" -> "#EXTINF:2,", "x"
//   Attributes a;
//   if (auto ok = a.Unmarshal(R"(TYPE=PART,URI="p,1.mp4")"); !ok) ...
//   a.Find("URI")                               // "p,1.mp4"
//   Duration d;  d.Unmarshal("0.2");            // 200 ms
//   MarshalSeconds(d.Value)                     // "0.20000"
//
// Everything here is a pure function of its input; the attribute values are
// views into the text given to Unmarshal, which the caller keeps alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace sundrel::playlist::primitives {

// The first line of the text and the rest after its line feed. A carriage
// return right before the line feed is dropped. Without a line feed the whole
// text is the line (a carriage return at its end is kept) and the rest is
// empty.
[[nodiscard]] std::pair<std::string_view, std::string_view> ReadLine(std::string_view text);

// The text after the header line, which must be exactly "#EXTM3U"; else
// "M3U8 header is missing".
[[nodiscard]] common::Result<std::string_view> SkipHeader(std::string_view text);

// An attribute list: NAME=value pairs separated by commas, values either
// quoted (and then free to hold commas) or running to the next comma. Names
// lose their leading blanks and are case-sensitive; a name given twice keeps
// its last value.
class Attributes {
 public:
  // Reads the list into a fresh map. Errors: "key not found" (no "="),
  // "value end delimiter not found" (a quote never closed), "delimiter not
  // found" (a closing quote not followed by a comma or the end).
  [[nodiscard]] common::Status Unmarshal(std::string_view text);

  // The value of a name, or nothing.
  [[nodiscard]] std::optional<std::string_view> Find(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const { return values_.contains(name); }

  [[nodiscard]] const std::map<std::string_view, std::string_view>& Values() const { return values_; }

 private:
  std::map<std::string_view, std::string_view> values_;
};

// LENGTH[@START].
struct ByteRange {
  uint64_t Length = 0;
  std::optional<uint64_t> Start;

  // The text is cut at its first "@"; each side is an unsigned 64-bit number.
  [[nodiscard]] common::Status Unmarshal(std::string_view text);
  [[nodiscard]] std::string Marshal() const;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// A duration read from a decimal number of seconds ("2", "0.2", "-1.5e-1").
struct Duration {
  std::chrono::nanoseconds Value{0};

  // Sets Value to the seconds times 10^9, truncated toward zero. Anything but
  // a decimal number, and numbers whose nanoseconds do not fit 64 bits
  // (infinities, NaN, 1e10 and beyond), fail with the number parser's error.
  [[nodiscard]] common::Status Unmarshal(std::string_view text);
};

// Seconds in fixed notation with exactly five decimals, rounded half away
// from zero: 2 s gives "2.00000", 200 ms "0.20000".
[[nodiscard]] std::string MarshalSeconds(std::chrono::nanoseconds d);

// An integer of a playlist (target duration, sequence numbers, bitrates,
// counts): decimal digits only, at most 2147483647. Errors:
// "parsing %q: invalid syntax" and "parsing %q: value out of range".
[[nodiscard]] common::Result<int64_t> ParseInteger(std::string_view text);

// An unsigned 64-bit decimal number (byte ranges), with the same errors.
[[nodiscard]] common::Result<uint64_t> ParseUint64(std::string_view text);

// A decimal floating-point number: optional sign, digits with an optional
// point, optional exponent. Infinities, NaN and values beyond the range of a
// double are refused with the errors above; values too small to represent
// read as 0.
[[nodiscard]] common::Result<double> ParseFloat(std::string_view text);

}  // namespace sundrel::playlist::primitives
