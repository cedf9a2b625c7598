// Pieces shared by the structured header readers: the single-value rule,
// the key=value list reader and the number reader.
//
// A structured header holds exactly one value: `SingleValue` fails with
// "value not provided" for none and "value provided multiple times (%v)"
// (the values in square brackets, separated by blanks) for several.
//
// `KeyValParse` splits "k1=v1;k2="quoted;value";flag" at `sep` into a map:
// a key runs to the first "=" or separator; a value runs to the next
// separator, or, when it begins with a double quote, to the next double
// quote (no escapes; "apexes not closed (%v)" with the whole text when there
// is none); a key without "=" has an empty value; a key given twice keeps
// its last value; blanks after a separator are dropped, all others kept.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "rtsplib/base/header.hpp"

namespace rivelka::headers {

[[nodiscard]] common::Result<std::string_view> SingleValue(const base::HeaderValue& v);

[[nodiscard]] common::Result<std::map<std::string, std::string>> KeyValParse(std::string_view text, char sep);

// An unsigned decimal number of at most `bits` bits: digits only. Fails
// with `parsing "x": invalid syntax` or `parsing "x": value out of range`.
[[nodiscard]] common::Result<uint64_t> ParseUint(std::string_view text, int bits);

// Drops the leading blanks (0x20) of text.
[[nodiscard]] std::string_view TrimLeftBlanks(std::string_view text);

}  // namespace rivelka::headers
