// The hash functions of Digest authentication (RFC 7616 section 3.4.1),
// written as lower-case hexadecimal text, and the response they compute.
#pragma once

#include <string>
#include <string_view>

#include "rtsplib/headers/authenticate.hpp"

namespace rivelka::auth::detail {

[[nodiscard]] std::string MD5Hex(std::string_view data);
[[nodiscard]] std::string SHA256Hex(std::string_view data);

// The Digest response without quality of protection (RFC 2617 section
// 3.2.2.1) or, when `middle` holds "nonce:nc:cnonce:qop", with it:
// H(H(user ":" realm ":" pass) ":" middle ":" H(method ":" uri)), H being
// SHA-256 for that algorithm and MD5 otherwise.
[[nodiscard]] std::string DigestResponse(headers::AuthAlgorithm alg, std::string_view user, std::string_view realm,
                                         std::string_view pass, std::string_view middle, std::string_view method,
                                         std::string_view uri);

}  // namespace rivelka::auth::detail
