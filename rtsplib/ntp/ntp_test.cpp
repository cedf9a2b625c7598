#include "rtsplib/ntp/ntp.hpp"

#include <gtest/gtest.h>

namespace rivelka::ntp {
namespace {

using namespace std::chrono_literals;

TEST(NTP, EncodeAndDecode) {
  const Time epoch{};  // 1970-01-01 00:00:00 UTC
  EXPECT_EQ(Encode(epoch), 0x83AA7E8000000000u);
  EXPECT_EQ(Decode(0x83AA7E8080000000u), epoch + 500ms);
  EXPECT_EQ(Encode(epoch + 999'999'999ns) & 0xFFFFFFFF, 4'294'967'292u);
  EXPECT_EQ(Decode(0), epoch - std::chrono::seconds(2'208'988'800));

  // 2024-01-01 00:00:00.25 UTC and back; the round trip loses less than a
  // nanosecond to the 2^-32 s resolution.
  const Time t = epoch + std::chrono::seconds(1'704'067'200) + 250ms;
  EXPECT_EQ(Encode(t), (uint64_t{1'704'067'200 + 2'208'988'800} << 32) | 0x40000000);
  EXPECT_EQ(Decode(Encode(t)), t);
  const Time odd = t + 123'456'789ns;
  EXPECT_LE(std::chrono::abs(Decode(Encode(odd)) - odd), 1ns);
}

}  // namespace
}  // namespace rivelka::ntp
