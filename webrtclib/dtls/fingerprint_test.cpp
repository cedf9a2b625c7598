/*
 * Checks fingerprint parsing and printing on good and malformed text, then certificate loading
 * from PEM, whose fingerprint must equal one computed separately from the same X.509 object.
 */
#include "webrtclib/dtls/fingerprint.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "webrtclib/dtls/test_certificate.hpp"

namespace webrtclib::dtls {
namespace {

using common::testing::ErrorOf;

// Joins n copies of the pair with colons: Hex(2) is "AB:AB". A pair such as "AG" gives text of the
// right length with a bad digit.
std::string Hex(size_t n, const char* pair = "AB") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += (i ? ":" : "") + std::string(pair);
  return s;
}

TEST(Fingerprint, Parse) {
  auto fp = Fingerprint::Parse("SHA-256 " + Hex(32, "0f"));
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->Algorithm, "sha-256");
  EXPECT_EQ(fp->Value, common::Bytes(32, 0x0f));
  EXPECT_EQ(fp->String(), "sha-256 " + Hex(32, "0F"));
  EXPECT_TRUE(Fingerprint::Parse("sha-1 " + Hex(20)));
  EXPECT_TRUE(Fingerprint::Parse("sha-512 " + Hex(64)));

  const std::string sha256 = "sha-256 " + Hex(32);
  struct Case {
    std::string text, error;
  };
  // The last case has a second space and one digit fewer, so the hexadecimal part keeps its 95
  // characters and passes the length check; it is the space read as a digit that fails.
  const Case cases[] = {
      {"", "invalid fingerprint \"\""},
      {"sha-256", "invalid fingerprint \"sha-256\""},
      {"md5 " + Hex(16), "unsupported fingerprint algorithm \"md5\""},
      {"sha-256 " + Hex(31), "invalid fingerprint \"sha-256 " + Hex(31) + "\""},
      {sha256 + ":AB", "invalid fingerprint \"" + (sha256 + ":AB").substr(0, 128) + "\""},
      {"sha-256 " + Hex(32, "AG"), "invalid fingerprint \"sha-256 " + Hex(32, "AG").substr(0, 120) + "\""},
      {"sha-256  " + Hex(32).substr(1), "invalid fingerprint \"sha-256  " + Hex(32).substr(1, 119) + "\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(Fingerprint::Parse(c.text)), c.error) << c.text;
}

TEST(Certificate, FromPEM) {
  const auto pem = testing::MakePEM();
  auto cert = Certificate::FromPEM(pem.Cert, pem.Key);
  ASSERT_TRUE(cert);
  EXPECT_EQ((*cert)->Fingerprint().Algorithm, "sha-256");
  EXPECT_EQ((*cert)->Fingerprint().Value.size(), 32u);
  EXPECT_EQ(FingerprintOf((*cert)->X509(), "sha-256")->Value, (*cert)->Fingerprint().Value);

  // A second key pair: both halves are well-formed PEM, so the mismatch between them is what has
  // to be reported.
  const auto other = testing::MakePEM();
  EXPECT_EQ(ErrorOf(Certificate::FromPEM(pem.Cert, other.Key)), "the private key does not match the certificate");
  EXPECT_TRUE(ErrorOf(Certificate::FromPEM("junk", pem.Key)).starts_with("invalid certificate: "));
  EXPECT_TRUE(ErrorOf(Certificate::FromPEM(pem.Cert, "junk")).starts_with("invalid private key: "));
}

}  // namespace
}  // namespace webrtclib::dtls
