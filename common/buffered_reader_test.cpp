/*
 * Walks one reader with a four-byte buffer over a ten-byte source, from the first look-ahead
 * through a full buffer to the end of input.
 */
#include "common/buffered_reader.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"

namespace common {
namespace {

TEST(BufferedReader, PeekDiscardFill) {
  const std::string text = "abcdefghij";
  BytesReader src(AsBytes(text));
  BufferedReader br(src, 4);
  auto p = br.Peek(3);
  ASSERT_TRUE(p);
  EXPECT_EQ(AsString(*p), "abcd");
  br.Discard(3);
  EXPECT_EQ(AsString(br.Buffered()), "d");
  ASSERT_TRUE(br.Fill());
  EXPECT_EQ(AsString(br.Buffered()), "defg") << "unconsumed bytes move to the front";
  EXPECT_EQ(testing::ErrorOf(br.Fill()), "buffer full");
  EXPECT_EQ(testing::ErrorOf(br.Peek(5)), "buffer full");
  br.Discard(100);
  EXPECT_TRUE(br.Buffered().empty());

  // Discard(100) dropped only the four bytes held. Eight is at least Size(), so Read goes straight
  // to the source for the last three.
  uint8_t buf[8];
  auto n = br.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(AsString(ByteView(buf, *n)), "hij");
  EXPECT_EQ(testing::ErrorOf(br.Read(buf)), "EOF");
  EXPECT_EQ(testing::ErrorOf(br.Peek(1)), "EOF");
}

}  // namespace
}  // namespace common
