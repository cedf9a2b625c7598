/*
 * Turns a certificate into a GnuTLS credentials handle and caches the last one made. `From` parses
 * the DER chain and key into temporary GnuTLS objects, loads them into a fresh handle and frees
 * the temporaries on each path out. `For` calls it under the cache's mutex only when the
 * certificate differs from the last one.
 */
#include "internal/protocols/quic/credentials.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <vector>

namespace velm::protocols::quic {

ServerCredentials::~ServerCredentials() {
  if (handle_ != nullptr) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(handle_));
}

common::Result<std::shared_ptr<const ServerCredentials>> ServerCredentials::From(const tls::Certificate& cert) {
  const std::vector<common::Bytes> chain = cert.ChainDER();
  const common::Bytes key = cert.KeyDER();
  if (chain.empty() || key.empty()) return common::Fail("unable to load certificate: encoding failed");
  const auto fail = [](int rv) {
    return common::Fail(std::string("unable to load certificate: ") + gnutls_strerror(rv));
  };

  std::vector<gnutls_x509_crt_t> crts;
  gnutls_x509_privkey_t pk = nullptr;
  const auto release = [&] {
    for (auto* c : crts) gnutls_x509_crt_deinit(c);
    if (pk != nullptr) gnutls_x509_privkey_deinit(pk);
  };
  for (const auto& der : chain) {
    gnutls_x509_crt_t c = nullptr;
    if (int rv = gnutls_x509_crt_init(&c); rv < 0) {
      release();
      return fail(rv);
    }
    // Stored before the import, so that `release` also frees this object when the import fails.
    crts.push_back(c);
    const gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    if (int rv = gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_DER); rv < 0) {
      release();
      return fail(rv);
    }
  }
  if (int rv = gnutls_x509_privkey_init(&pk); rv < 0) {
    release();
    return fail(rv);
  }
  const gnutls_datum_t kd{const_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
  if (int rv = gnutls_x509_privkey_import_pkcs8(pk, &kd, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN); rv < 0) {
    release();
    return fail(rv);
  }

  std::shared_ptr<ServerCredentials> out(new ServerCredentials());
  gnutls_certificate_credentials_t h = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&h); rv < 0) {
    release();
    return fail(rv);
  }
  // Owned by `out` from here: if setting the key fails, dropping `out` frees the handle through
  // the destructor.
  out->handle_ = h;
  // The credentials take copies of the certificates and the key.
  const int rv = gnutls_certificate_set_x509_key(h, crts.data(), static_cast<int>(crts.size()), pk);
  release();
  if (rv < 0) return fail(rv);
  return std::shared_ptr<const ServerCredentials>(std::move(out));
}

common::Result<std::shared_ptr<const ServerCredentials>> CredentialCache::For(
    const std::shared_ptr<const tls::Certificate>& cert) {
  if (!cert) return common::Fail("no certificate");
  std::lock_guard lock(mu_);
  // Compared by object identity, not by content. An expired `cert_` locks to null, which can't
  // equal the non-null `cert`, so a new certificate at a reused address is still converted.
  if (creds_ && cert_.lock() == cert) return creds_;
  auto creds = ServerCredentials::From(*cert);
  // A failed conversion leaves the previous pair cached.
  if (!creds) return creds;
  cert_ = cert;
  creds_ = *creds;
  return creds_;
}

}  // namespace velm::protocols::quic
