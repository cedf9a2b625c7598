#include "rtsplib/format/rtpvp8/payload_descriptor.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/test_util.hpp"

namespace rivelka::format::rtpvp8 {
namespace {

using common::testing::ErrorOf;

bool operator==(const PayloadDescriptor& a, const PayloadDescriptor& b) {
  return a.X == b.X && a.N == b.N && a.S == b.S && a.PID == b.PID && a.I == b.I && a.L == b.L && a.T == b.T &&
         a.K == b.K && a.M == b.M && a.PictureID == b.PictureID && a.TL0PICIDX == b.TL0PICIDX && a.TID == b.TID &&
         a.Y == b.Y && a.KEYIDX == b.KEYIDX;
}

TEST(VP8PayloadDescriptor, Layouts) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    PayloadDescriptor want;
  };
  auto d = [](auto fill) {
    PayloadDescriptor v;
    fill(v);
    return v;
  };
  const Case cases[] = {
      {"start of the first partition", {0x10}, d([](auto& v) { v.S = true; })},
      {"non-reference, partition 3", {0x23}, d([](auto& v) { v.N = true; v.PID = 3; })},
      {"15-bit picture ID",
       {0x90,         // X, S
        0x80,         // I
        0x80 | 0x12,  // M, picture ID high bits
        0x34},        // picture ID low bits
       d([](auto& v) { v.X = v.S = v.I = v.M = true; v.PictureID = 0x1234; })},
      {"7-bit picture ID", {0x80, 0x80, 0x55}, d([](auto& v) { v.X = v.I = true; v.PictureID = 0x55; })},
      {"every field",
       {0x92,                // X, S, partition 2
        0xF0,                // I, L, T, K
        0x81, 0x00,          // M, picture ID 256
        0x07,                // TL0PICIDX
        (2 << 6) | 0x20 | 9},  // TID 2, Y, KEYIDX 9
       d([](auto& v) {
         v.X = v.S = v.I = v.L = v.T = v.K = v.M = v.Y = true;
         v.PID = 2; v.PictureID = 256; v.TL0PICIDX = 7; v.TID = 2; v.KEYIDX = 9;
       })},
      {"KEYIDX without T", {0x80, 0x10, 0x05}, d([](auto& v) { v.X = v.K = true; v.KEYIDX = 5; })},
      {"extension byte of zeros", {0x80, 0x00}, d([](auto& v) { v.X = true; })},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> payload = c.bytes;
    payload.push_back(0xAB);  // frame data
    PayloadDescriptor got;
    auto n = got.Unmarshal(payload);
    ASSERT_TRUE(n) << c.name << ": " << ErrorOf(n);
    EXPECT_EQ(*n, c.bytes.size()) << c.name;
    EXPECT_TRUE(got == c.want) << c.name;
    EXPECT_EQ(c.want.MarshalSize(), c.bytes.size()) << c.name;
    EXPECT_EQ(c.want.Marshal(), c.bytes) << c.name;

    for (size_t cut = 0; cut < c.bytes.size(); ++cut) {
      PayloadDescriptor short_one;
      EXPECT_EQ(ErrorOf(short_one.Unmarshal(common::ByteView(c.bytes).first(cut))), "packet is not large enough")
          << c.name << ", " << cut << " bytes";
    }
  }
}

TEST(VP8PayloadDescriptor, ReservedBitsIgnored) {
  PayloadDescriptor d;
  auto n = d.Unmarshal(std::vector<uint8_t>{0xD8, 0x0F, 1});  // R bits, then RSV bits set
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(d.X && d.S);
  EXPECT_FALSE(d.I || d.L || d.T || d.K);
  EXPECT_EQ(d.Marshal(), (std::vector<uint8_t>{0x90, 0x00}));
}

}  // namespace
}  // namespace rivelka::format::rtpvp8
