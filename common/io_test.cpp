/*
 * Copies five bytes through a two-byte buffer, so the reads give 2, 2 and 1 bytes before ErrEOF.
 */
#include "common/io.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace common {
namespace {

TEST(IO, BytesReaderAndWriter) {
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  BytesReader r(data);
  BytesWriter w;
  std::vector<uint8_t> buf(2);
  while (true) {
    auto n = r.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(ErrEOF));
      break;
    }
    ASSERT_GT(*n, 0u);
    // Only the first *n bytes are new: the last read leaves {5, 4}.
    ASSERT_TRUE(w.Write(ByteView(buf).first(*n)));
  }
  EXPECT_EQ(w.Buffer, data);
  EXPECT_EQ(r.Read(std::span<uint8_t>{}), 0u);
}

}  // namespace
}  // namespace common
