// Certificates for the tests of the WebRTC stack (test files only): a fresh
// self-signed ECDSA P-256 pair, as the program's own wrapper makes one.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "webrtclib/dtls/certificate.hpp"

namespace webrtclib::dtls::testing {

struct PEM {
  std::string Cert;
  std::string Key;
};

inline std::string PEMOf(int (*write)(BIO*, void*), void* obj) {
  BIO* b = BIO_new(BIO_s_mem());
  write(b, obj);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);  // NOLINT(google-runtime-int)
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// `padding`: a comment extension of that many bytes makes the certificate
// longer.
inline PEM MakePEM(const char* common_name = "velmlive", size_t padding = 0) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  if (padding > 0) {
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_netscape_comment, std::string(padding, 'p').c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());
  PEM pem;
  pem.Cert = PEMOf([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x);
  pem.Key = PEMOf(
      [](BIO* b, void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
  X509_free(x);
  EVP_PKEY_free(key);
  return pem;
}

inline std::shared_ptr<const Certificate> MakeCertificate(size_t padding = 0) {
  const PEM pem = MakePEM("velmlive", padding);
  auto c = Certificate::FromPEM(pem.Cert, pem.Key);
  return c ? *c : nullptr;
}

}  // namespace webrtclib::dtls::testing
