/*
 * Pins a TLS peer by the SHA-256 of its leaf certificate instead of by its chain. MakeConfig
 * brings the configured text to lower case, the form in which Fingerprint writes a digest, so
 * VerifyConnection can compare the two as plain strings. No state is kept between calls.
 */
#include "internal/protocols/tls/tls.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "common/encoding.hpp"
#include "common/format.hpp"

namespace velm::protocols::tls {

std::optional<Config> MakeConfig(std::string_view fingerprint) {
  if (fingerprint.empty()) return std::nullopt;
  Config c;
  c.Fingerprint.assign(fingerprint);
  std::transform(c.Fingerprint.begin(), c.Fingerprint.end(), c.Fingerprint.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return c;
}

std::string Fingerprint(common::ByteView der) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return common::HexEncode(common::ByteView(digest.data(), len));
}

common::Status VerifyConnection(const Config& config, const SSL* ssl) {
  // The leaf is the first certificate the peer sent.
  X509* leaf = ssl != nullptr ? SSL_get0_peer_certificate(ssl) : nullptr;
  // SSL_get0_peer_certificate lends the certificate without adding a reference, so no path here
  // frees leaf.
  if (leaf == nullptr) return common::Fail("the peer sent no certificate");
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, which is why OPENSSL_free follows once
  // the hash is taken.
  const int len = i2d_X509(leaf, &der);
  if (len <= 0) return common::Fail("unable to encode the peer's certificate");
  const std::string got = Fingerprint(common::ByteView(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  if (got != config.Fingerprint) {
    return common::Fail(
        common::Sprintf("source fingerprint does not match: expected %s, got %s", config.Fingerprint, got));
  }
  return common::Ok();
}

}  // namespace velm::protocols::tls
