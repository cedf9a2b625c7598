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

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

struct stack_st_X509;  // STACK_OF(X509) of <openssl/x509.h>

namespace velm::tls {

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

// The same check on the DER bytes of the leaf the peer sent, for TLS stacks
// other than OpenSSL (the QUIC stack's): empty bytes fail with "the peer
// sent no certificate".
[[nodiscard]] common::Status VerifyLeaf(const Config& config, common::ByteView leaf_der);

// A parsed key pair of a TLS listener: the certificate chain (leaf first)
// and its private key. Never modified once made; shared by handshakes.
class Certificate {
 public:
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // Reads PEM texts: one or more certificates (leaf first) and a private
  // key in PKCS #1, PKCS #8 or SEC 1 form; the leaf must match the key.
  [[nodiscard]] static common::Result<std::shared_ptr<const Certificate>> FromPEM(std::string_view cert_pem,
                                                                                 std::string_view key_pem);
  // Reads the two files (PEM).
  [[nodiscard]] static common::Result<std::shared_ptr<const Certificate>> Load(const std::string& cert_path,
                                                                              const std::string& key_path);

  // Puts the pair on a connection (in a handshake's certificate callback).
  [[nodiscard]] bool Use(SSL* ssl) const;

  [[nodiscard]] X509* Leaf() const { return leaf_; }
  [[nodiscard]] EVP_PKEY* Key() const { return key_; }
  // The SHA-256 of the leaf's DER, in lower-case hexadecimal.
  [[nodiscard]] std::string LeafFingerprint() const;

  // The chain in DER, leaf first, and the private key in DER (PKCS #8):
  // the pair as TLS stacks other than OpenSSL load it. Empty on an encoding
  // failure.
  [[nodiscard]] std::vector<common::Bytes> ChainDER() const;
  [[nodiscard]] common::Bytes KeyDER() const;

 private:
  Certificate() = default;
  X509* leaf_ = nullptr;
  ::stack_st_X509* chain_ = nullptr;  // the certificates after the leaf
  EVP_PKEY* key_ = nullptr;
};

// A self-signed pair of the program's own template: an ECDSA P-256 key,
// common name "velmlive" and nothing else in the subject, valid from now
// for `validity`, key usage digital signature, extended key usage server
// authentication. Returns the certificate and key as PEM (the key in the
// SEC 1 "EC PRIVATE KEY" form). Fails with "generate key: %w",
// "create certificate: %w" or "marshal key: %w".
struct PEMPair {
  std::string Cert;
  std::string Key;
};
[[nodiscard]] common::Result<PEMPair> MakeSelfSigned(std::chrono::seconds validity, common::ByteView serial);

}  // namespace velm::tls
