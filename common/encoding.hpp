// Base64 (standard alphabet, with padding) and hexadecimal text forms of
// byte strings.
#pragma once

#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace common {

[[nodiscard]] std::string Base64Encode(ByteView data);

// Strict decoding: the standard alphabet, padding to a multiple of 4, no
// white space. Fails with "illegal base64 data at input byte %d".
[[nodiscard]] Result<Bytes> Base64Decode(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
[[nodiscard]] std::string HexEncode(ByteView data);

// Accepts upper and lower case; fails with "odd length hex string" or
// "invalid byte: %q" (the offending character).
[[nodiscard]] Result<Bytes> HexDecode(std::string_view text);

}  // namespace common
