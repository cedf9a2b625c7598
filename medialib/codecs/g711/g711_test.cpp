#include "medialib/codecs/g711/g711.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pelkora::g711 {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(G711, Mulaw) {
  Mulaw m;
  m.Unmarshal(Bytes{0x00, 0x80, 0xFF, 0x7F});
  // -32124, 32124, 0, 0
  EXPECT_EQ(static_cast<const Bytes&>(m), (Bytes{0x82, 0x84, 0x7D, 0x7C, 0x00, 0x00, 0x00, 0x00}));
  m.Unmarshal(Bytes{});
  EXPECT_TRUE(m.empty());
}

TEST(G711, Alaw) {
  Alaw a;
  a.Unmarshal(Bytes{0xD5, 0x55, 0xAA});
  // 8, -8, 32256
  EXPECT_EQ(static_cast<const Bytes&>(a), (Bytes{0x00, 0x08, 0xFF, 0xF8, 0x7E, 0x00}));
}

// The expansions are odd-symmetric around the sign bit and monotonic within
// each half (G.711 Tables 1a and 2a).
TEST(G711, TableShape) {
  for (int v = 0; v < 128; ++v) {
    EXPECT_EQ(MulawDecodeTable[v], -MulawDecodeTable[v | 0x80]) << v;
    EXPECT_EQ(AlawDecodeTable[v], -AlawDecodeTable[v | 0x80]) << v;
  }
  for (int v = 0x81; v < 0x100; ++v) {
    EXPECT_LT(MulawDecodeTable[v], MulawDecodeTable[v - 1]) << v;  // μ-law codes count down
  }
  for (int code = 1; code < 128; ++code) {
    // A-law codes rise after removing the even-bit inversion.
    EXPECT_GT(AlawDecodeTable[(code ^ 0x55) | 0x80], AlawDecodeTable[((code - 1) ^ 0x55) | 0x80]) << code;
  }
  EXPECT_EQ(MulawDecodeTable[0x80], 32124);
  EXPECT_EQ(AlawDecodeTable[0xAA], 32256);
}

}  // namespace
}  // namespace pelkora::g711
