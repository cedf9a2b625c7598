// The certificate and key with which this process's DTLS endpoints
// authenticate: one for the whole process, made by the stack's user (a
// self-signed ECDSA P-256 pair), shared read-only by every connection. Peers
// check it by the fingerprint that this side's SDP carries.
//
//   auto cert = dtls::Certificate::FromPEM(pem.Cert, pem.Key);
//   if (!cert) ...
//   offer += "a=fingerprint:" + (*cert)->Fingerprint().String() + "\r\n";
#pragma once

#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "webrtclib/dtls/fingerprint.hpp"

struct x509_st;
struct evp_pkey_st;

namespace webrtclib::dtls {

class Certificate {
 public:
  // The certificate and its private key, both PEM. Fails with "invalid
  // certificate: %w", "invalid private key: %w" or "the private key does
  // not match the certificate".
  [[nodiscard]] static common::Result<std::shared_ptr<const Certificate>> FromPEM(std::string_view cert_pem,
                                                                                  std::string_view key_pem);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // The SHA-256 fingerprint of the certificate.
  [[nodiscard]] const dtls::Fingerprint& Fingerprint() const { return fingerprint_; }

  // OpenSSL's objects, owned by this certificate.
  [[nodiscard]] x509_st* X509() const { return cert_; }
  [[nodiscard]] evp_pkey_st* Key() const { return key_; }

 private:
  Certificate() = default;
  x509_st* cert_ = nullptr;
  evp_pkey_st* key_ = nullptr;
  dtls::Fingerprint fingerprint_;
};

// The fingerprint of a certificate's DER under a hash function of
// FingerprintLength; fails with "unsupported fingerprint algorithm %q".
[[nodiscard]] common::Result<Fingerprint> FingerprintOf(x509_st* cert, std::string_view algorithm);

}  // namespace webrtclib::dtls
