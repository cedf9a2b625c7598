#include "medialib/bits/bits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelkora::bits {
namespace {

// Packs a string of '0' and '1' into bytes, padding the last byte with zeros.
std::vector<uint8_t> Pack(const std::string& bitstring) {
  std::vector<uint8_t> out((bitstring.size() + 7) / 8);
  for (size_t i = 0; i < bitstring.size(); ++i) {
    if (bitstring[i] == '1') out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  return out;
}

TEST(Bits, ReadBitsAcrossBytes) {
  const std::vector<uint8_t> buf = {0xAB, 0xCD, 0xEF};
  int64_t pos = 4;
  EXPECT_EQ(*ReadBits(buf, pos, 12), 0xBCDu);
  EXPECT_EQ(pos, 16);
  EXPECT_EQ(*ReadBits(buf, pos, 0), 0u);  // zero bits at any position, even the end
  pos = 24;
  EXPECT_EQ(*ReadBits(buf, pos, 0), 0u);
  EXPECT_EQ(pos, 24);

  const std::vector<uint8_t> wide = {0x81, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF};
  pos = 0;
  EXPECT_EQ(ReadBitsUnsafe(wide, pos, 64), 0x8102030405060708u);
  pos = 1;
  EXPECT_EQ(ReadBitsUnsafe(wide, pos, 64), 0x020406080A0C0E11u);

  pos = 0;
  EXPECT_TRUE(*ReadFlag(buf, pos));
  EXPECT_FALSE(*ReadFlag(buf, pos));
}

TEST(Bits, HasSpaceIsExact) {
  const std::vector<uint8_t> buf = {0, 0};
  EXPECT_TRUE(HasSpace(buf, 3, 13));
  EXPECT_EQ(HasSpace(buf, 3, 14).error().Message(), "not enough bits");
  int64_t pos = 10;
  EXPECT_FALSE(ReadBits(buf, pos, 7));
  pos = 16;
  EXPECT_FALSE(ReadFlag(buf, pos));
}

TEST(Bits, ExpGolomb) {
  struct Case {
    std::string bits;
    uint32_t unsigned_value;
  };
  for (const auto& c : {Case{"1", 0}, Case{"010", 1}, Case{"011", 2}, Case{"00100", 3}, Case{"0001000", 7},
                        Case{std::string(31, '0') + "1" + std::string(31, '1'), 0xFFFFFFFEu}}) {
    const auto buf = Pack(c.bits);
    int64_t pos = 0;
    auto v = ReadGolombUnsigned(buf, pos);
    ASSERT_TRUE(v) << c.bits;
    EXPECT_EQ(*v, c.unsigned_value) << c.bits;
    EXPECT_EQ(pos, static_cast<int64_t>(c.bits.size()));
  }

  // Failures need the buffer to end exactly after the given bits, so each
  // string is placed at the end of its last byte behind padding ones.
  auto fail_at_end = [](const std::string& bits) {
    const size_t padding = (8 - bits.size() % 8) % 8;
    const auto buf = Pack(std::string(padding, '1') + bits);
    int64_t pos = static_cast<int64_t>(padding);
    auto v = ReadGolombUnsigned(buf, pos);
    return v ? std::string("ok") : std::string(v.error().Message());
  };
  EXPECT_EQ(fail_at_end(std::string(33, '0') + "1"), "invalid value");
  EXPECT_EQ(fail_at_end(std::string(32, '0')), "not enough bits");
  EXPECT_EQ(fail_at_end("000" "1" "01"), "not enough bits");
  EXPECT_EQ(fail_at_end("000" "1" "010"), "ok");

  // se(v) of the code numbers 0..4 (written 1, 010, 011, 00100, 00101).
  const std::pair<std::string, int32_t> signed_cases[] = {
      {"1", 0}, {"010", 1}, {"011", -1}, {"00100", 2}, {"00101", -2}};
  for (const auto& [bits, value] : signed_cases) {
    const auto buf = Pack(bits);
    int64_t pos = 0;
    EXPECT_EQ(*ReadGolombSigned(buf, pos), value) << bits;
  }
  // The largest code number must not overflow.
  const auto max_code = Pack(std::string(32, '0') + "1" + std::string(32, '1'));
  int64_t pos = 0;
  EXPECT_TRUE(ReadGolombSigned(max_code, pos));
}

TEST(Bits, WriteOverwritesAfterTheFirstByte) {
  std::vector<uint8_t> buf(2);
  int64_t pos = 0;
  WriteBitsUnsafe(buf, pos, 1, 1);
  WriteBitsUnsafe(buf, pos, 0x3FF, 10);
  WriteBitsUnsafe(buf, pos, 0, 5);
  EXPECT_EQ(buf, (std::vector<uint8_t>{0xFF, 0xE0}));
  EXPECT_EQ(pos, 16);

  // Round trip of mixed widths at every alignment.
  for (int offset = 0; offset < 8; ++offset) {
    std::vector<uint8_t> out(16);
    int64_t w = offset;
    WriteBitsUnsafe(out, w, 0x5, 3);
    WriteFlagUnsafe(out, w, true);
    WriteBitsUnsafe(out, w, 0x123456789ABCDEF0u, 64);
    WriteBitsUnsafe(out, w, 0, 0);
    WriteBitsUnsafe(out, w, 0x1FFF, 13);
    int64_t r = offset;
    EXPECT_EQ(ReadBitsUnsafe(out, r, 3), 0x5u);
    EXPECT_TRUE(ReadFlagUnsafe(out, r));
    EXPECT_EQ(ReadBitsUnsafe(out, r, 64), 0x123456789ABCDEF0u);
    EXPECT_EQ(ReadBitsUnsafe(out, r, 13), 0x1FFFu);
    EXPECT_EQ(r, w);
  }
}

}  // namespace
}  // namespace pelkora::bits
