// Certificate fingerprints as SDP's "a=fingerprint" carries them (RFC 8122
// section 5): a hash function's name and the hash of the certificate's DER
// in upper-case hexadecimal pairs joined by colons.
//
//   auto fp = dtls::Fingerprint::Parse("sha-256 AB:CD:...");  // from the remote description
//   if (!fp) ...                                              // a clear error, nothing kept
//   fp->String();                                              // "sha-256 AB:CD:..."
#pragma once

#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace webrtclib::dtls {

struct Fingerprint {
  // The hash function in lower case: "sha-1", "sha-224", "sha-256",
  // "sha-384" or "sha-512".
  std::string Algorithm;
  // The hash: as many bytes as the function makes.
  common::Bytes Value;

  // Reads "<hash function> <hex>:<hex>:..." (the attribute's value). The
  // name is read without regard to case, the hexadecimal digits too. Fails
  // with "unsupported fingerprint algorithm %q" or "invalid fingerprint
  // %q" (the text is quoted up to its first 128 bytes).
  [[nodiscard]] static common::Result<Fingerprint> Parse(std::string_view text);

  // The attribute's value, upper-case digits.
  [[nodiscard]] std::string String() const;

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// The length of a hash function's output; 0 for a function not listed
// above.
[[nodiscard]] size_t FingerprintLength(std::string_view algorithm);

}  // namespace webrtclib::dtls
