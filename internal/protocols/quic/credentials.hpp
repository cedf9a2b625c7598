// The server's certificate as the QUIC stack's TLS library holds it.
//
// A listener's certificate source (a `CertLoader`, a self-signed pair of
// the HTTP/3 helper) gives `tls::Certificate`s; every handshake needs them
// in the TLS library's own form. `CredentialCache` converts each
// certificate once, when the source first hands it out, and shares the
// result with every handshake that uses it:
//
//   quic::CredentialCache cache;
//   auto creds = cache.For(loader.GetCertificate());   // converted once per certificate
#pragma once

#include <memory>
#include <mutex>

#include "common/error.hpp"
#include "internal/tls/tls.hpp"

namespace velm::protocols::quic {

// A certificate chain and key loaded into the TLS library. Immutable; kept
// alive by every session that uses it.
class ServerCredentials {
 public:
  ~ServerCredentials();
  ServerCredentials(const ServerCredentials&) = delete;
  ServerCredentials& operator=(const ServerCredentials&) = delete;

  // Fails with "unable to load certificate: %s" (the library's text).
  [[nodiscard]] static common::Result<std::shared_ptr<const ServerCredentials>> From(const tls::Certificate& cert);

  // The library's credentials handle (gnutls_certificate_credentials_t).
  [[nodiscard]] void* Handle() const { return handle_; }

 private:
  ServerCredentials() = default;
  void* handle_ = nullptr;
};

// The credentials of the certificate last asked for. Any thread.
class CredentialCache {
 public:
  [[nodiscard]] common::Result<std::shared_ptr<const ServerCredentials>> For(
      const std::shared_ptr<const tls::Certificate>& cert);

 private:
  std::mutex mu_;
  std::weak_ptr<const tls::Certificate> cert_;
  std::shared_ptr<const ServerCredentials> creds_;
};

}  // namespace velm::protocols::quic
