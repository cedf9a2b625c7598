/*
 * Checks that format names resolve exactly and that both tables offer what the header promises.
 */
#include "internal/ndi/proto/format.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"

namespace velm::ndi::proto {
namespace {

TEST(ParseFormat, Values) {
  auto none = ParseFormat("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  none = ParseFormat("source");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto f = ParseFormat("1080p5994");
  // Two layers are tested: the Result (accepted at all) and the optional inside it (a named format
  // rather than the source's own). That is why the format itself is read with **f.
  ASSERT_TRUE(f && f->has_value());
  EXPECT_EQ(**f, (Format{"1080p5994", 1920, 1080, 60000, 1001}));
  f = ParseFormat("720p25");
  ASSERT_TRUE(f && f->has_value());
  EXPECT_EQ(**f, (Format{"720p25", 1280, 720, 25, 1}));

  // Names are matched exactly.
  EXPECT_EQ(common::testing::ErrorOf(ParseFormat("1080P60")),
            "invalid NDI format '1080P60', available are source, 2160p30, 2160p2997, 2160p25, 1080p60, "
            "1080p5994, 1080p50, 1080p30, 1080p2997, 1080p25, 720p60, 720p5994, 720p50, 720p30, 720p2997, 720p25");
}

TEST(HardwareDecoders, Table) {
  const auto d = HardwareDecoders();
  // The size is asserted first, since front and back need a table that is not empty.
  ASSERT_EQ(d.size(), 6u);
  EXPECT_EQ(d.front(), "auto");
  EXPECT_EQ(d.back(), "software");
}

}  // namespace
}  // namespace velm::ndi::proto
