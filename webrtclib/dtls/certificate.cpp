/*
 * Loads a PEM certificate and key through OpenSSL, checks that they belong together, and computes
 * certificate fingerprints. FromPEM fills a private object step by step and hands it out as const
 * only when each step has succeeded, its SHA-256 fingerprint included.
 */
#include "webrtclib/dtls/certificate.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "common/format.hpp"
#include "webrtclib/dtls/openssl_error.hpp"

namespace webrtclib::dtls {
namespace {

// The BIO reads the caller's memory without copying it, so the text must stay alive until
// BIO_free.
BIO* MemoryOf(std::string_view pem) { return BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())); }

// Names match exactly, in lower case: "SHA-256" gives nullptr.
const EVP_MD* DigestOf(std::string_view algorithm) {
  if (algorithm == "sha-1") return EVP_sha1();
  if (algorithm == "sha-224") return EVP_sha224();
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

Certificate::~Certificate() {
  // Both free functions accept null, so an object abandoned halfway through FromPEM is released
  // correctly.
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

common::Result<std::shared_ptr<const Certificate>> Certificate::FromPEM(std::string_view cert_pem,
                                                                        std::string_view key_pem) {
  std::shared_ptr<Certificate> c(new Certificate());
  BIO* b = MemoryOf(cert_pem);
  c->cert_ = b != nullptr ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  if (c->cert_ == nullptr)
    return common::Fail(common::Errorf("invalid certificate: %w", common::Error(OpenSSLError())));
  b = MemoryOf(key_pem);
  c->key_ = b != nullptr ? PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(b);
  if (c->key_ == nullptr) return common::Fail(common::Errorf("invalid private key: %w", common::Error(OpenSSLError())));
  if (X509_check_private_key(c->cert_, c->key_) != 1) {
    // OpenSSL queues errors per thread; a mismatch left there could be taken for the failure of a
    // later call.
    ERR_clear_error();
    return common::Fail("the private key does not match the certificate");
  }
  auto fp = FingerprintOf(c->cert_, "sha-256");
  if (!fp) return common::Fail(fp.error());
  c->fingerprint_ = std::move(*fp);
  return std::shared_ptr<const Certificate>(std::move(c));
}

common::Result<Fingerprint> FingerprintOf(x509_st* cert, std::string_view algorithm) {
  const EVP_MD* md = DigestOf(algorithm);
  if (md == nullptr) return common::Fail(common::Sprintf("unsupported fingerprint algorithm %q", algorithm));
  Fingerprint fp;
  fp.Algorithm = std::string(algorithm);
  // Room for the longest digest, cut below to the length written: 32 bytes for sha-256.
  fp.Value.resize(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  if (X509_digest(cert, md, fp.Value.data(), &n) != 1) {
    return common::Fail(common::Errorf("fingerprint: %w", common::Error(OpenSSLError())));
  }
  fp.Value.resize(n);
  return fp;
}

}  // namespace webrtclib::dtls
