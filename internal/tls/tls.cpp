#include "internal/tls/tls.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "platform/file.hpp"

namespace velm::tls {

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

common::Status VerifyLeaf(const Config& config, common::ByteView leaf_der) {
  if (leaf_der.empty()) return common::Fail("the peer sent no certificate");
  const std::string got = Fingerprint(leaf_der);
  if (got != config.Fingerprint) {
    return common::Fail(
        common::Sprintf("source fingerprint does not match: expected %s, got %s", config.Fingerprint, got));
  }
  return common::Ok();
}

common::Status VerifyConnection(const Config& config, const SSL* ssl) {
  // The leaf is the first certificate the peer sent.
  X509* leaf = ssl != nullptr ? SSL_get0_peer_certificate(ssl) : nullptr;
  if (leaf == nullptr) return common::Fail("the peer sent no certificate");
  unsigned char* der = nullptr;
  const int len = i2d_X509(leaf, &der);
  if (len <= 0) return common::Fail("unable to encode the peer's certificate");
  auto st = VerifyLeaf(config, common::ByteView(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  return st;
}

namespace {

// The text of OpenSSL's last error on this thread (the queue is emptied).
std::string OpenSSLError() {
  const unsigned long e = ERR_peek_last_error();
  std::string text;
  if (e != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(e, buf.data(), buf.size());
    text = buf.data();
  }
  ERR_clear_error();
  return text.empty() ? "unknown error" : text;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Bio MemBio(std::string_view data) { return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))); }

// Certificate chains and keys are a few KiB; more is not a PEM pair.
constexpr size_t kMaxPEMFile = 1 << 20;

}  // namespace

Certificate::~Certificate() {
  X509_free(leaf_);
  sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

common::Result<std::shared_ptr<const Certificate>> Certificate::FromPEM(std::string_view cert_pem,
                                                                      std::string_view key_pem) {
  std::shared_ptr<Certificate> c(new Certificate());
  ERR_clear_error();
  Bio certs = MemBio(cert_pem);
  c->leaf_ = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
  if (c->leaf_ == nullptr) {
    ERR_clear_error();
    return common::Fail("tls: failed to find any PEM data in certificate input");
  }
  c->chain_ = sk_X509_new_null();
  while (X509* next = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) sk_X509_push(c->chain_, next);
  ERR_clear_error();  // the end of the input

  // PEM_read_bio_PrivateKey reads "PRIVATE KEY" (PKCS #8), "RSA PRIVATE
  // KEY" (PKCS #1) and "EC PRIVATE KEY" (SEC 1).
  Bio key = MemBio(key_pem);
  c->key_ = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
  if (c->key_ == nullptr) {
    ERR_clear_error();
    return common::Fail("tls: failed to find any PEM data in key input");
  }
  if (X509_check_private_key(c->leaf_, c->key_) != 1) {
    ERR_clear_error();
    return common::Fail("tls: private key does not match public key");
  }
  return std::shared_ptr<const Certificate>(std::move(c));
}

common::Result<std::shared_ptr<const Certificate>> Certificate::Load(const std::string& cert_path,
                                                                   const std::string& key_path) {
  auto cert = platform::ReadFile(cert_path, kMaxPEMFile);
  if (!cert) return common::Fail(cert.error());
  auto key = platform::ReadFile(key_path, kMaxPEMFile);
  if (!key) return common::Fail(key.error());
  return FromPEM(*cert, *key);
}

bool Certificate::Use(SSL* ssl) const {
  if (SSL_use_certificate(ssl, leaf_) != 1 || SSL_use_PrivateKey(ssl, key_) != 1) return false;
  // The chain after the leaf (SSL_set1_chain takes its own references).
  return SSL_set1_chain(ssl, chain_) == 1;
}

std::string Certificate::LeafFingerprint() const {
  unsigned char* der = nullptr;
  const int len = i2d_X509(leaf_, &der);
  if (len <= 0) return {};
  std::string fp = Fingerprint(common::ByteView(der, static_cast<size_t>(len)));
  OPENSSL_free(der);
  return fp;
}

namespace {

common::Bytes CertDER(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  common::Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::vector<common::Bytes> Certificate::ChainDER() const {
  std::vector<common::Bytes> out;
  out.push_back(CertDER(leaf_));
  for (int i = 0; chain_ != nullptr && i < sk_X509_num(chain_); ++i) out.push_back(CertDER(sk_X509_value(chain_, i)));
  for (const auto& c : out) {
    if (c.empty()) return {};
  }
  return out;
}

common::Bytes Certificate::KeyDER() const {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_);
  unsigned char* der = nullptr;
  const int len = info != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(info, &der) : 0;
  PKCS8_PRIV_KEY_INFO_free(info);
  if (len <= 0) {
    ERR_clear_error();
    return {};
  }
  common::Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

common::Result<PEMPair> MakeSelfSigned(std::chrono::seconds validity, common::ByteView serial) {
  ERR_clear_error();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return common::Fail(common::Error("generate key: " + OpenSSLError()));
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key_owner(key, EVP_PKEY_free);
  std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), X509_free);

  const auto fail_create = [] { return common::Fail(common::Error("create certificate: " + OpenSSLError())); };
  BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
  ASN1_INTEGER* sn = bn != nullptr ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  const bool serial_ok = sn != nullptr && X509_set_serialNumber(cert.get(), sn) == 1;
  ASN1_INTEGER_free(sn);
  if (!cert || !serial_ok || X509_set_version(cert.get(), 2) != 1) return fail_create();

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("velmlive"), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return fail_create();
  }
  const long seconds = static_cast<long>(validity.count());
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), seconds) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return fail_create();
  }
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                                   std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    const bool added = ext != nullptr && X509_add_ext(cert.get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!added) return fail_create();
  }
  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return fail_create();

  PEMPair out;
  Bio cert_bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) return fail_create();
  Bio key_bio(BIO_new(BIO_s_mem()));
  // SEC 1 ("EC PRIVATE KEY"): the traditional form of an EC key.
  if (PEM_write_bio_PrivateKey_traditional(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return common::Fail(common::Error("marshal key: " + OpenSSLError()));
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(cert_bio.get(), &data);
  out.Cert.assign(data, static_cast<size_t>(len));
  len = BIO_get_mem_data(key_bio.get(), &data);
  out.Key.assign(data, static_cast<size_t>(len));
  return out;
}

}  // namespace velm::tls
