/*
 * Exercises the conversion between the low-overhead stream and the list of OBUs in both
 * directions, along with the search for a sequence header. Header bytes differ between the two
 * forms only in the has-size bit, 0x02, so 0x12 in a stream becomes 0x10 in the list. Failures are
 * compared by message, and for splitting also by how many OBUs were kept.
 */
#include "medialib/codecs/av1/bitstream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"

namespace pelkora::av1 {
namespace {

using OBUList = std::vector<common::Bytes>;

using common::testing::ErrorOf;

TEST(AV1Bitstream, Unmarshal) {
  // 200 bytes need a size field of two bytes: 200 = 1 * 128 + 72, written as 0x48 | 0x80 = 0xC8,
  // then 0x01.
  std::vector<uint8_t> frame(200, 0x5A);
  std::vector<uint8_t> stream = {
      0x12, 0x00,                    // temporal delimiter, obu_size 0
      0x0A, 0x03, 0x00, 0x00, 0x00,  // sequence header, obu_size 3
      0x32, 0xC8, 0x01,              // frame, obu_size 200 in two bytes
  };
  stream.insert(stream.end(), frame.begin(), frame.end());

  Bitstream bs;
  ASSERT_EQ(ErrorOf(bs.Unmarshal(stream)), "");
  // 0x32 with the has-size bit cleared; the two size bytes are gone and the payload follows
  // directly.
  common::Bytes want_frame = {0x30};
  want_frame.insert(want_frame.end(), frame.begin(), frame.end());
  EXPECT_EQ(bs.OBUs, (OBUList{{0x10}, {0x08, 0x00, 0x00, 0x00}, want_frame}));
  EXPECT_TRUE(IsRandomAccess2(bs.OBUs));

  // The round trip gives identical bytes because the sizes in the input already have their
  // shortest form.
  auto back = bs.Marshal();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, stream);
}

// An OBU without payload is a lone header byte in the list and regains a size field of 0.
TEST(AV1Bitstream, TemporalDelimiterRoundTrip) {
  Bitstream bs;
  ASSERT_TRUE(bs.Unmarshal(std::vector<uint8_t>{0x12, 0x00}));
  EXPECT_EQ(bs.OBUs, (OBUList{{0x10}}));
  EXPECT_EQ(*bs.Marshal(), (common::Bytes{0x12, 0x00}));
  EXPECT_FALSE(IsRandomAccess2(bs.OBUs));
}

// Only the case whose first OBU is complete keeps one. In the huge case the size reads as
// 0xFFFFFFFF with a single byte left, which must fail before memory of that size is requested.
TEST(AV1Bitstream, UnmarshalErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    std::string error;
    size_t kept;  // OBUs appended before the error
  };
  const Case cases[] = {
      {"empty", {}, "not enough bytes", 0},
      {"no size field", {0x10}, "OBU size not present", 0},
      {"OBU longer than the bytes left", {0x12, 0x05, 0x00}, "not enough bytes", 0},
      {"size field cut", {0x12, 0x80}, "not enough bytes", 0},
      {"extension flag", {0x16, 0x00, 0x00}, "extension flag is not supported yet", 0},
      {"forbidden bit", {0x92, 0x00}, "forbidden bit is set", 0},
      {"second OBU without size", {0x12, 0x00, 0x30, 0xAA}, "OBU size not present", 1},
      {"huge size", {0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, "not enough bytes", 0},
  };
  for (const auto& c : cases) {
    Bitstream bs;
    EXPECT_EQ(ErrorOf(bs.Unmarshal(c.in)), c.error) << c.name;
    EXPECT_EQ(bs.OBUs.size(), c.kept) << c.name;
  }
}

TEST(AV1Bitstream, MarshalOBUs) {
  // Views and an OBU that keeps its own size field, which is copied as it is.
  const std::vector<uint8_t> td = {0x10};
  // Has the has-size bit set, so its bytes must appear unchanged in the output.
  const std::vector<uint8_t> sized = {0x0A, 0x01, 0x77};
  // The value 0x30 serves both as the header and as the payload filler.
  const std::vector<uint8_t> large(300, 0x30);  // frame header byte then 299 bytes
  const std::vector<common::ByteView> tu = {td, sized, large};
  auto out = Bitstream::MarshalOBUs(tu);
  ASSERT_TRUE(out);
  // The expected sizes exclude the header byte: 0 for the delimiter and 299 = 2 * 128 + 43 for the
  // frame, where 43 | 0x80 is 0xAB.
  common::Bytes want = {0x12, 0x00, 0x0A, 0x01, 0x77, 0x32, 0xAB, 0x02};  // 299 = AB 02
  want.insert(want.end(), large.begin() + 1, large.end());
  EXPECT_EQ(*out, want);
  EXPECT_TRUE(IsRandomAccess2(tu));

  const std::vector<uint8_t> empty;
  const std::vector<uint8_t> forbidden = {0x80};
  // The first OBU is valid, yet the call as a whole fails, because all headers are checked before
  // the output is built.
  auto r = Bitstream::MarshalOBUs(std::vector<common::ByteView>{td, empty});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "not enough bytes");
  r = Bitstream::MarshalOBUs(std::vector<common::ByteView>{forbidden});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "forbidden bit is set");
  EXPECT_EQ(*Bitstream::MarshalOBUs(std::vector<common::ByteView>{}), common::Bytes{});
}

// The sequence header counts at any position, and an empty view is passed over without its first
// byte being read.
TEST(AV1IsRandomAccess2, SequenceHeaderAnywhere) {
  const std::vector<uint8_t> td = {0x10}, sh = {0x08, 0x00}, frame = {0x30, 0x01}, empty;
  EXPECT_TRUE(IsRandomAccess2(std::vector<common::ByteView>{td, frame, sh}));
  EXPECT_FALSE(IsRandomAccess2(std::vector<common::ByteView>{td, empty, frame}));
  EXPECT_FALSE(IsRandomAccess2(std::vector<common::ByteView>{}));
}

}  // namespace
}  // namespace pelkora::av1
