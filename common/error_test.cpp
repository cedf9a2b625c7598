#include "common/error.hpp"

#include <gtest/gtest.h>

#include "common/format.hpp"

namespace common {
namespace {

inline constexpr ErrorKind kNotFound{"connection not found"};
inline constexpr ErrorKind kOther{"other"};

TEST(Error, KindIsFoundThroughTheWrapChain) {
  const Error base(kNotFound);
  EXPECT_EQ(base.Message(), "connection not found");
  EXPECT_TRUE(base.Is(kNotFound));
  EXPECT_FALSE(base.Is(kOther));

  const Error once = Errorf("unable to parse payload %d: %w", 11, base);
  const Error twice = Errorf("outer: %w", once);
  EXPECT_EQ(twice.Message(), "outer: unable to parse payload 11: connection not found");
  EXPECT_TRUE(twice.Is(kNotFound));
  ASSERT_NE(twice.Cause(), nullptr);
  EXPECT_EQ(twice.Cause()->Message(), once.Message());

  // %v prints the text without wrapping: the kind is lost on purpose.
  EXPECT_FALSE(Errorf("outer: %v", base).Is(kNotFound));
  // An ErrorKind can be wrapped directly.
  EXPECT_TRUE(Errorf("x: %w", kNotFound).Is(kNotFound));
}

TEST(Error, PlainErrorsHaveNoKindAndResultsCarryThem) {
  const Error e("invalid length");
  EXPECT_EQ(e.Kind(), nullptr);
  EXPECT_EQ(e.Cause(), nullptr);

  auto fails = []() -> Result<int> { return Fail("invalid length"); };
  auto succeeds = []() -> Result<int> { return 5; };
  EXPECT_EQ(fails().error().Message(), "invalid length");
  EXPECT_EQ(*succeeds(), 5);

  auto status = []() -> Status { return Fail(kNotFound); };
  EXPECT_TRUE(status().error().Is(kNotFound));
}

}  // namespace
}  // namespace common
