#include "common/encoding.hpp"

#include <gtest/gtest.h>

#include "common/random.hpp"

namespace common {
namespace {

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  // RFC 4648 section 10 vectors.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(Base64Encode(AsBytes(plain)), encoded);
    auto decoded = Base64Decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(AsString(*decoded), plain);
  }
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zg==Zg==", "Z=g="}) {
    auto r = Base64Decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("illegal base64 data at input byte ")) << bad;
  }
}

TEST(Hex, RoundTripsAndRejectsMalformedText) {
  const Bytes data = {0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(HexEncode(data), "007fabff");
  EXPECT_EQ(*HexDecode("007FabFF"), data);
  EXPECT_EQ(HexDecode("abc").error().Message(), "odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().Message(), "invalid byte: 'z'");
}

TEST(UUID, NewIsVersion4AndParsesBack) {
  const UUID a = UUID::New();
  const UUID b = UUID::New();
  EXPECT_NE(a, b);
  const std::string text = a.String();
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_EQ(*UUID::Parse(text), a);
  EXPECT_FALSE(UUID::Parse("not-a-uuid"));
  EXPECT_FALSE(UUID::Parse("0123456789-0123-4567-89ab-0123456789a"));
  EXPECT_EQ(RandomHex(16).size(), 32u);
  EXPECT_LT(RandomBelow(3), 3u);
}

}  // namespace
}  // namespace common
