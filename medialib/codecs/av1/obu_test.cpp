/*
 * Tests the OBU header and the LEB128 number on literal bytes, including the limits at which an
 * encoding grows by a byte. Reading is checked for both the value and the count of bytes used,
 * since callers advance by that count.
 */
#include "medialib/codecs/av1/obu.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelkora::av1 {
namespace {

TEST(AV1OBUHeader, Unmarshal) {
  OBUHeader h;
  // The 0xFF after the header must have no effect, as only the first byte is read.
  ASSERT_TRUE(h.Unmarshal(std::vector<uint8_t>{0x0A, 0xFF}));  // 0 0001 0 1 0: sequence header with size
  EXPECT_EQ(h.Type, OBUType::SequenceHeader);
  EXPECT_TRUE(h.HasSize);
  ASSERT_TRUE(h.Unmarshal(std::vector<uint8_t>{0x30}));  // 0 0110 0 0 0: frame without size
  EXPECT_EQ(h.Type, OBUType::Frame);
  EXPECT_FALSE(h.HasSize);

  const std::pair<std::vector<uint8_t>, std::string> errors[] = {
      {{}, "not enough bytes"},
      {{0x8A}, "forbidden bit is set"},
      {{0x0C}, "extension flag is not supported yet"},
  };
  for (const auto& [in, want] : errors) {
    auto r = OBUHeader{}.Unmarshal(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
  }
}

TEST(AV1LEB128, Unmarshal) {
  struct Case {
    std::vector<uint8_t> in;
    uint32_t value;
    size_t read;
  };
  // Trailing 0xAA shows that reading stops at the first byte without the top bit. For 624485 the
  // groups are 0x65, 0x0E and 0x26: 101 + 14 * 128 + 38 * 16384.
  const Case cases[] = {
      {{0x00}, 0, 1},
      {{0x7F, 0xAA}, 127, 1},
      {{0x80, 0x01}, 128, 2},
      {{0xE5, 0x8E, 0x26}, 624485, 3},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFF, 5},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0xFFFFFFFF, 5},                     // only 4 bits of the fifth group count
      {{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 1, 8},            // groups past 32 bits add nothing
      {{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x05}, 1, 8},      // reading stops after 8 bytes
  };
  for (const auto& c : cases) {
    LEB128 v;
    auto n = v.Unmarshal(c.in);
    ASSERT_TRUE(n) << ::testing::PrintToString(c.in);
    EXPECT_EQ(*n, c.read) << ::testing::PrintToString(c.in);
    EXPECT_EQ(v.Value, c.value) << ::testing::PrintToString(c.in);
  }
  // Both inputs run out while another byte is still due: one has no bytes, the other ends with the
  // top bit set.
  for (const auto& in : {std::vector<uint8_t>{}, std::vector<uint8_t>{0x80, 0x80}}) {
    auto r = LEB128{}.Unmarshal(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "not enough bytes");
  }
}

// The values sit in pairs around 7, 14 and 28 bits, where the length changes, for example 127 in
// one byte and 128 in two.
TEST(AV1LEB128, Marshal) {
  const std::pair<uint32_t, std::vector<uint8_t>> cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
      {268435456, {0x80, 0x80, 0x80, 0x80, 0x01}},
      {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const auto& [value, want] : cases) {
    const LEB128 v{value};
    ASSERT_EQ(v.MarshalSize(), want.size()) << value;
    // Sized exactly by MarshalSize, so the two methods must agree for the write to fit.
    std::vector<uint8_t> buf(v.MarshalSize());
    EXPECT_EQ(v.MarshalTo(buf), want.size()) << value;
    EXPECT_EQ(buf, want) << value;
    LEB128 back;
    EXPECT_EQ(*back.Unmarshal(buf), want.size());
    EXPECT_EQ(back.Value, value);
  }
}

}  // namespace
}  // namespace pelkora::av1
