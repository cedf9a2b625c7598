#include "rtsplib/sdes/sdes.hpp"

#include <gtest/gtest.h>

#include "common/encoding.hpp"

namespace rivelka::sdes {
namespace {

TEST(SDES, Unmarshal) {
  // 30 bytes: master key and salt of AES_CM_128_HMAC_SHA1_80.
  const std::string key = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
  struct Case {
    std::string value;
    std::string error;  // empty: success
    int64_t tag = 0;
    std::string suite = "";
  };
  const Case cases[] = {
      {"1 AES_CM_128_HMAC_SHA1_80 inline:" + key, "", 1, "AES_CM_128_HMAC_SHA1_80"},
      // Lifetime and MKI after "|" and session parameters are ignored; runs
      // of white space separate the fields.
      {"2  AES_CM_128_HMAC_SHA1_80\tinline:" + key + "|2^20|1:4 FEC_ORDER=FEC_SRTP", "", 2,
       "AES_CM_128_HMAC_SHA1_80"},
      // Other suites are read; the SRTP context refuses them.
      {"+3 AES_CM_128_HMAC_SHA1_32 inline:" + key, "", 3, "AES_CM_128_HMAC_SHA1_32"},
      {"-4 X inline:" + key, "", -4, "X"},
      {"1 AES_CM_128_HMAC_SHA1_80", "invalid crypto attribute: 1 AES_CM_128_HMAC_SHA1_80"},
      {"", "invalid crypto attribute: "},
      {"x AES_CM_128_HMAC_SHA1_80 inline:" + key, "invalid crypto tag: x"},
      {"+-1 AES_CM_128_HMAC_SHA1_80 inline:" + key, "invalid crypto tag: +-1"},
      {"1 AES_CM_128_HMAC_SHA1_80 uri:http://x/" + key, "unsupported crypto key method: uri:http://x/" + key},
      {"1 AES_CM_128_HMAC_SHA1_80 inline:abc", "invalid crypto inline key: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    SDES s;
    s.Tag = 99;
    auto ok = s.Unmarshal(c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(ok) << c.value;
      EXPECT_EQ(ok.error().String(), c.error);
      EXPECT_EQ(s, (SDES{99, "", {}})) << "a failed read leaves the record unchanged";
      continue;
    }
    ASSERT_TRUE(ok) << c.value << ": " << ok.error().Message();
    EXPECT_EQ(s.Tag, c.tag);
    EXPECT_EQ(s.Suite, c.suite);
    EXPECT_EQ(common::Base64Encode(s.Key), key);
    EXPECT_EQ(s.Key.size(), 30u);
  }
}

}  // namespace
}  // namespace rivelka::sdes
