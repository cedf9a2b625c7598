/*
 * Checks that slices of a SharedBytes point into one allocation and keep it alive.
 */
#include "common/bytes.hpp"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(SharedBytes, SlicesShareTheBufferAndOutliveTheOriginal) {
  SharedBytes part;
  {
    const SharedBytes whole(Bytes{1, 2, 3, 4, 5});
    part = whole.Slice(1, 3);
    EXPECT_EQ(part.data(), whole.data() + 1);  // no copy
    const ByteView inner = whole.View().subspan(2, 2);
    EXPECT_EQ(whole.Sub(inner), SharedBytes(Bytes{3, 4}));
  }
  EXPECT_EQ(part, SharedBytes(Bytes{2, 3, 4}));
  // An offset equal to the size is allowed and gives an empty slice.
  EXPECT_EQ(part.Slice(3).size(), 0u);
  EXPECT_TRUE(SharedBytes().empty());
}

}  // namespace
}  // namespace common
