#include "internal/protocols/tls/tls.hpp"

#include <gtest/gtest.h>

namespace velm::protocols::tls {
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

}  // namespace
}  // namespace velm::protocols::tls
