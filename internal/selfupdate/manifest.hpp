// The signed description of an update ("latest.json" with its signature
// "latest.json.sig"), semantic versions, and the SHA-256 texts the updater
// compares files with.
//
//   auto m = selfupdate::Verify(manifest_bytes, sig_bytes, public_key);
//   if (!m) return m.error();                  // "the update is not signed by ..."
//   if (selfupdate::Newer(m->Version, "v1.2.3")) ... download m->File ...
//
// The signature is pure Ed25519 over the manifest's bytes exactly as served
// (no trimming, no normalisation); its file holds the 64 bytes in standard
// Base64, white space around it ignored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/local_time.hpp"

namespace velm::selfupdate {

// An Ed25519 public key.
using PublicKey = std::array<uint8_t, 32>;

// The largest program file an update may carry: 512 MiB.
inline constexpr int64_t kMaxFileSize = int64_t(512) << 20;

struct Manifest {
  std::string Version;  // a semantic version, "v" allowed
  std::string File;     // a bare file name inside the update folder
  int64_t Size = 0;     // 1 to kMaxFileSize
  std::string SHA256;   // 64 hexadecimal digits, as written
  std::string Notes;
  std::optional<common::LocalTime> Date;  // absent: not given
};

// Checks, in this order, and fails with the first message that applies:
// "invalid signature" (not 64 bytes of Base64), "the update is not signed by
// the publisher of VELM Live", "invalid manifest: <decoder's error>",
// "invalid version '%s'", "invalid file name '%s'", "invalid size",
// "invalid hash". Key names of the manifest match in any letter case;
// unknown keys are ignored.
[[nodiscard]] common::Result<Manifest> Verify(common::ByteView manifest, common::ByteView signature,
                                              const PublicKey& key);

// A semantic version (semver.org 2.0.0), with or without one leading "v".
struct SemVer {
  std::string Major, Minor, Patch;  // decimal digits without leading zeros
  std::string Prerelease;           // dot-separated identifiers, or empty
  std::string Build;                // ignored by comparisons

  [[nodiscard]] static std::optional<SemVer> Parse(std::string_view text);
  // Precedence order: negative, zero or positive.
  [[nodiscard]] int Compare(const SemVer& other) const;
};

// Whether `candidate` is a newer version than `reference`: false when the
// candidate is no semantic version, true when only the reference is none,
// else the semantic-version order.
[[nodiscard]] bool Newer(std::string_view candidate, std::string_view reference);

// SHA-256 as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string SHA256Hex(common::ByteView data);

}  // namespace velm::selfupdate
