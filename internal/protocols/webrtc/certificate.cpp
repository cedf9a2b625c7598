#include "internal/protocols/webrtc/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <mutex>
#include <string>

#include "common/random.hpp"

namespace velm::protocols::webrtc {

namespace {

std::string PEMOf(bool key, void* obj) {
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) return {};
  const int ok = key ? PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(obj), nullptr, nullptr, 0, nullptr, nullptr)
                     : PEM_write_bio_X509(b, static_cast<X509*>(obj));
  std::string out;
  if (ok == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);  // NOLINT(google-runtime-int)
    if (n > 0) out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(b);
  return out;
}

common::Result<std::shared_ptr<const webrtclib::dtls::Certificate>> Make() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  if (key == nullptr || x == nullptr) {
    EVP_PKEY_free(key);
    X509_free(x);
    return common::Fail("unable to generate the DTLS certificate");
  }
  // A random positive serial (RFC 5280 section 4.1.2.2 allows 20 octets).
  std::array<uint8_t, 16> serial{};
  common::RandomBytes(serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 365L * 86400);
  X509_NAME* name = X509_get_subject_name(x);
  const std::string cn = common::RandomHex(8);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  const std::string cert_pem = PEMOf(false, x);
  const std::string key_pem = PEMOf(true, key);
  X509_free(x);
  EVP_PKEY_free(key);
  return webrtclib::dtls::Certificate::FromPEM(cert_pem, key_pem);
}

}  // namespace

common::Result<std::shared_ptr<const webrtclib::dtls::Certificate>> processCertificate() {
  static std::mutex mutex;
  static std::shared_ptr<const webrtclib::dtls::Certificate> cert;
  std::lock_guard lock(mutex);
  if (!cert) {
    auto made = Make();
    if (!made) return made;
    cert = *made;
  }
  return cert;
}

}  // namespace velm::protocols::webrtc
