#include "internal/tls/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace velm::tls {
namespace {

TEST(MakeConfig, Fingerprints) {
  EXPECT_FALSE(MakeConfig(""));
  EXPECT_EQ(MakeConfig("ABCDEF0123")->Fingerprint, "abcdef0123");
  // Colons are kept, so such a fingerprint never equals a computed one.
  EXPECT_EQ(MakeConfig("AB:CD")->Fingerprint, "ab:cd");
}

TEST(Fingerprint, SHA256) {
  EXPECT_EQ(Fingerprint(common::AsBytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(VerifyConnection, NoCertificate) {
  const auto st = VerifyConnection(*MakeConfig("00"), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "the peer sent no certificate");
}

const uint8_t kSerialOne[] = {1};

TEST(MakeSelfSigned, Template) {
  auto pair = MakeSelfSigned(std::chrono::hours(24 * 3650), kSerialOne);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_TRUE(pair->Key.starts_with("-----BEGIN EC PRIVATE KEY-----")) << pair->Key;
  auto c = Certificate::FromPEM(pair->Cert, pair->Key);
  ASSERT_TRUE(c) << c.error().Message();
  X509* x = (*c)->Leaf();

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof(cn));
  EXPECT_STREQ(cn, "velmlive");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get_serialNumber(x)), 1);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(x), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_subject_alt_name, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_basic_constraints, -1), -1);
  char group[32] = {};
  size_t len = 0;
  EVP_PKEY_get_utf8_string_param((*c)->Key(), "group", group, sizeof(group), &len);
  EXPECT_STREQ(group, "prime256v1");
}

TEST(Certificate, KeyForms) {
  auto pair = MakeSelfSigned(std::chrono::hours(1), kSerialOne);
  ASSERT_TRUE(pair);
  auto c = Certificate::FromPEM(pair->Cert, pair->Key);
  ASSERT_TRUE(c);
  // The same key as PKCS #8.
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, (*c)->Key(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const auto size = static_cast<size_t>(BIO_get_mem_data(b, &data));  // sets data: before it is read
  const std::string pkcs8(data, size);
  BIO_free(b);
  EXPECT_TRUE(pkcs8.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(Certificate::FromPEM(pair->Cert, pkcs8));

  auto other = MakeSelfSigned(std::chrono::hours(1), kSerialOne);
  EXPECT_EQ(Certificate::FromPEM(pair->Cert, other->Key).error().Message(),
            "tls: private key does not match public key");
  EXPECT_EQ(Certificate::FromPEM("nothing", pair->Key).error().Message(),
            "tls: failed to find any PEM data in certificate input");
  EXPECT_EQ(Certificate::FromPEM(pair->Cert, "").error().Message(), "tls: failed to find any PEM data in key input");
}

// A TLS handshake in memory between a server holding the pair and a client
// that does not verify the chain, as pinned clients do.
TEST(VerifyConnection, Pinning) {
  auto pair = MakeSelfSigned(std::chrono::hours(1), kSerialOne);
  auto cert = Certificate::FromPEM(pair->Cert, pair->Key);
  ASSERT_TRUE(cert);
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL* server = SSL_new(sctx);
  SSL* client = SSL_new(cctx);
  ASSERT_TRUE((*cert)->Use(server));
  BIO *client_bio = nullptr, *server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  for (int i = 0; i < 20 && !(SSL_is_init_finished(client) && SSL_is_init_finished(server)); ++i) {
    SSL_do_handshake(client);
    SSL_do_handshake(server);
  }
  ASSERT_TRUE(SSL_is_init_finished(client));

  const std::string fp = (*cert)->LeafFingerprint();
  ASSERT_EQ(fp.size(), 64u);
  std::string upper = fp;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(VerifyConnection(*MakeConfig(fp), client));
  EXPECT_TRUE(VerifyConnection(*MakeConfig(upper), client));
  std::string colons;
  for (size_t i = 0; i < fp.size(); i += 2) colons += (i ? ":" : "") + upper.substr(i, 2);
  EXPECT_EQ(VerifyConnection(*MakeConfig(colons), client).error().Message(),
            "source fingerprint does not match: expected " + MakeConfig(colons)->Fingerprint + ", got " + fp);

  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  SSL_CTX_free(sctx);
}

}  // namespace
}  // namespace velm::tls
