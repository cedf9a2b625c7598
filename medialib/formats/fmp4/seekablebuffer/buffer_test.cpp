/*
 * Drives the buffer through its public calls and compares content, position and error texts.
 * Seek(0, 1) serves as a probe of the position, since it moves nothing.
 */
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pelkora::seekablebuffer {
namespace {

using V = std::vector<uint8_t>;

V Content(const Buffer& b) { return V(b.Bytes().begin(), b.Bytes().end()); }

TEST(Buffer, WriteOverwritesThenAppends) {
  Buffer b;
  ASSERT_EQ(*b.Write(V{0x61, 0x62, 0x63, 0x64, 0x65, 0x66}), 6u);
  ASSERT_EQ(*b.Seek(2, 0), 2);
  ASSERT_EQ(*b.Write(V{0x58, 0x59}), 2u);
  EXPECT_EQ(Content(b), (V{0x61, 0x62, 0x58, 0x59, 0x65, 0x66}));
  EXPECT_EQ(*b.Seek(0, 1), 4);

  // The position is 4 of 6, so the first two bytes replace 0x65 and 0x66 and the other two extend
  // the content to 8.
  ASSERT_EQ(*b.Write(V{0x31, 0x32, 0x33, 0x34}), 4u);
  EXPECT_EQ(Content(b), (V{0x61, 0x62, 0x58, 0x59, 0x31, 0x32, 0x33, 0x34}));
  EXPECT_EQ(*b.Seek(0, 1), 8);
}

TEST(Buffer, Seek) {
  Buffer b;
  EXPECT_EQ(*b.Seek(5, 0), 5);
  EXPECT_EQ(Content(b), V(5, 0));  // the gap is filled with zeros

  auto neg = b.Seek(-1, 0);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Message(), "negative position");
  EXPECT_EQ(*b.Seek(0, 1), 5);  // position kept
  // From position 5 this targets -1, so a relative seek is refused by the same test as an absolute
  // one.
  EXPECT_FALSE(b.Seek(-6, 1));

  EXPECT_EQ(*b.Seek(-2, 1), 3);
  EXPECT_EQ(*b.Seek(0, 2), 5);   // the content length
  // The offset 7 is dropped along with the whence; otherwise the target would be 7 and the content
  // would grow.
  EXPECT_EQ(*b.Seek(7, 3), 0);   // an unknown whence goes to 0
  EXPECT_EQ(*b.Seek(0, 1), 0);
  EXPECT_EQ(b.Len(), 5u);
}

TEST(Buffer, ResetStartsAnew) {
  Buffer b;
  ASSERT_TRUE(b.Write(V{1, 2, 3}));
  b.Reset();
  EXPECT_EQ(b.Len(), 0u);
  ASSERT_TRUE(b.Write(V{9}));
  EXPECT_EQ(Content(b), V{9});
}

TEST(Buffer, ReadIsUnimplemented) {
  Buffer b;
  uint8_t x[1];
  auto r = b.Read(x);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unimplemented");
}

}  // namespace
}  // namespace pelkora::seekablebuffer
