// Client TLS settings that trust a peer only by the SHA-256 fingerprint of
// its certificate.
//
// Outgoing TLS connections that have a fingerprint setting (static sources,
// forward destinations, the authentication endpoint and key set, ...) make
// their settings with `MakeConfig`. Without settings (an empty fingerprint)
// the caller verifies the peer the ordinary way: the chain against the
// system's roots and the host name. With settings, the chain, expiry and
// name are not looked at; instead, once the handshake has given the peer's
// certificate and before anything is sent, `VerifyConnection` compares the
// SHA-256 of the leaf certificate with the fingerprint:
//
//   auto cfg = tls::MakeConfig(fingerprint);        // nullopt: ordinary verification
//   ... handshake with verification off when cfg is set ...
//   if (cfg) if (auto st = tls::VerifyConnection(*cfg, ssl); !st) return st;
#pragma once

#include <openssl/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace velm::protocols::tls {

struct Config {
  // 64 lower-case hexadecimal characters when given correctly; compared as
  // text, so a value of another form never matches.
  std::string Fingerprint;
};

// Settings that pin the peer to the fingerprint (upper case accepted), or
// none for an empty fingerprint.
[[nodiscard]] std::optional<Config> MakeConfig(std::string_view fingerprint);

// The SHA-256 of DER bytes as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string Fingerprint(common::ByteView der);

// The pinning check on a connection whose handshake has received the peer's
// certificates. Fails with "source fingerprint does not match: expected %s,
// got %s", or "the peer sent no certificate".
[[nodiscard]] common::Status VerifyConnection(const Config& config, const SSL* ssl);

}  // namespace velm::protocols::tls
