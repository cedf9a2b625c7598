// SRTP keys given in an SDP "crypto" attribute (SDES, RFC 4568).
//
// A media description may carry its SRTP master key and salt in the clear:
//
//   a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:<base64 of key||salt>|2^20|1:4
//
// `SDES::Unmarshal` reads the value after "crypto:". Only the "inline:" key
// method is understood; lifetime and MKI parameters after "|" and the
// session parameters after the key are ignored. The suite is kept as written:
// which suites are usable is decided where the SRTP context is made.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace rivelka::sdes {

struct SDES {
  int64_t Tag = 0;
  std::string Suite;
  common::Bytes Key;  // decoded master key followed by master salt

  // Reads the value of a "crypto" attribute. Fails with "invalid crypto
  // attribute: %v", "invalid crypto tag: %v", "unsupported crypto key method:
  // %v" or "invalid crypto inline key: %w"; on failure the record is left
  // unchanged.
  [[nodiscard]] common::Status Unmarshal(std::string_view value);

  friend bool operator==(const SDES&, const SDES&) = default;
};

}  // namespace rivelka::sdes
