#include "internal/protocols/httpp3/qpack.hpp"

#include <gtest/gtest.h>

namespace velm::protocols::httpp3 {
namespace {

TEST(QPACK, RoundTrip) {
  QPACK q;
  const std::vector<Field> fields = {{":method", "CONNECT"},
                                     {":protocol", "webtransport"},
                                     {":scheme", "https"},
                                     {":authority", "127.0.0.1:4433"},
                                     {":path", "/live/cam?a=1"},
                                     {"wt-available-protocols", "\"moqt-19\", \"moqt-18\""},
                                     {"empty", ""}};
  const auto block = q.Encode(fields);
  auto back = q.Decode(0, block, 4096);
  ASSERT_TRUE(back) << back.error().Message;
  EXPECT_EQ(*back, fields);
  // The encoder never refers to a dynamic table: the prefix is two zero
  // bytes (Required Insert Count 0, Base 0).
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(block[1], 0);
}

// The section's size counts each field as its name, its value and 32; the
// cap holds at its value and refuses one byte over.
TEST(QPACK, SectionCap) {
  QPACK q;
  const std::vector<Field> fields = {{":status", "200"}, {"x", std::string(100, 'v')}};
  const size_t size = FieldSize(fields[0]) + FieldSize(fields[1]);
  const auto block = q.Encode(fields);
  EXPECT_TRUE(q.Decode(4, block, size));
  auto over = q.Decode(4, block, size - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Code, h3error::kExcessiveLoad);
  EXPECT_FALSE(over.error().Connection);
  // Only that stream fails: the connection's decoder goes on.
  auto next = q.Decode(8, block, size);
  ASSERT_TRUE(next) << next.error().Message;
  EXPECT_EQ(*next, fields);
}

TEST(QPACK, Malformed) {
  struct Case {
    std::string_view name;
    common::Bytes block;
  } cases[] = {
      {"empty", {}},
      {"prefix only half", {0x00}},
      // Required Insert Count 1: a dynamic table this side never allowed.
      {"dynamic table", {0x02, 0x00, 0x80}},
      // Indexed field line, static index 99 (the table ends at 98).
      {"static index out of range", {0x00, 0x00, 0xff, 0x24}},
      // A literal whose length runs past the end.
      {"truncated literal", {0x00, 0x00, 0x27, 0x05, 'a', 'b'}},
  };
  for (const auto& c : cases) {
    QPACK q;  // a connection error ends the connection, and its decoder
    auto r = q.Decode(8, c.block, 4096);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Code, h3error::kQPACKDecompressionFailed) << c.name;
    EXPECT_TRUE(r.error().Connection) << c.name;
  }
}

}  // namespace
}  // namespace velm::protocols::httpp3
