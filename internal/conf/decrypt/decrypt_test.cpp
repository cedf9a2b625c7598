#include "internal/conf/decrypt/decrypt.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"
#include "internal/conf/test_util.hpp"

namespace velm::conf::decrypt {
namespace {

using conf::testing::ErrorOf;

// Made with PyNaCl: SecretBox(b"velm-test-key" padded with zeros to 32 bytes)
// .encrypt(b"logLevel: debug\n", nonce=bytes(range(24))), in base64.
constexpr std::string_view kBox = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYX1z1AsRN7Xgd5osS7JbCbfSu74YUCGWLe/uZeVxvr0dY=";

TEST(Decrypt, OpensABoxOfAnotherTool) {
  auto plain = Decrypt("velm-test-key", common::AsBytes(kBox));
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(common::AsString(*plain), "logLevel: debug\n");

  // Line ends anywhere in the text are ignored.
  const std::string wrapped = "\r\n" + std::string(kBox.substr(0, 10)) + "\n" + std::string(kBox.substr(10)) + "\r\n";
  EXPECT_TRUE(Decrypt("velm-test-key", common::AsBytes(wrapped)));

  // Only the first 32 bytes of the key count.
  const std::string long_key = std::string("velm-test-key") + std::string(19, '\0') + "ignored";
  EXPECT_TRUE(Decrypt(long_key, common::AsBytes(kBox)));
}

TEST(Decrypt, Failures) {
  EXPECT_EQ(ErrorOf(Decrypt("velm-test-kez", common::AsBytes(kBox))), "decryption error");
  std::string changed(kBox);
  changed[40] = changed[40] == 'A' ? 'B' : 'A';
  EXPECT_EQ(ErrorOf(Decrypt("velm-test-key", common::AsBytes(changed))), "decryption error");
  // Too short for a nonce and an authenticator.
  EXPECT_EQ(ErrorOf(Decrypt("k", common::AsBytes(common::Base64Encode(common::Bytes(39))))), "decryption error");
  EXPECT_EQ(ErrorOf(Decrypt("k", common::AsBytes(""))), "decryption error");
  EXPECT_EQ(ErrorOf(Decrypt("k", common::AsBytes("logLevel: info"))), "illegal base64 data at input byte 12");
  EXPECT_EQ(ErrorOf(Decrypt("k", common::AsBytes("AAAA AAA"))), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace velm::conf::decrypt
