#include "rtsplib/format/rtpvp8/decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtpvp8 {
namespace {

using common::testing::ErrorOf;
using namespace rtppayload::testing;

constexpr const char* kNonStarting = "received a non-starting fragment";

using Step = rtppayload::testing::Step<common::Bytes>;

void Check(const char* name, const std::vector<Step>& steps) { CheckSteps<Decoder>(name, steps); }

TEST(VP8Decoder, Frames) {
  Check("one packet", {{1, true, {0x10, 1, 2, 3}, "", {1, 2, 3}}});
  Check("descriptor with a picture ID (as ffmpeg writes it)",
        {{1, false,
          {0x90,        // X, S
           0x80,        // I
           0x80, 0x05,  // M, picture ID 5
           1, 2},
          kMore},
         {2, true, {0x80, 0x80, 0x80, 0x05, 3}, "", {1, 2, 3}}});
  Check("three packets across the sequence wrap",
        {{65535, false, {0x10, 1}, kMore}, {0, false, {0x00, 2}, kMore}, {1, true, {0x00, 3}, "", {1, 2, 3}}});
  Check("the start of a later partition continues the frame",
        {{1, false, {0x10, 1}, kMore}, {2, true, {0x11, 2}, "", {1, 2}}});
  Check("a new first chunk drops what was collected",
        {{1, false, {0x10, 1}, kMore}, {2, true, {0x10, 2}, "", {2}}});
  Check("a frame without the marker is never handed out",
        {{1, false, {0x10, 1}, kMore}, {2, false, {0x00, 2}, kMore}, {3, false, {0x10, 3}, kMore},
         {4, true, {0x00, 4}, "", {3, 4}}});
}

TEST(VP8Decoder, Errors) {
  Check("continuation first", {{1, true, {0x00, 1}, kNoPrevious}, {2, true, {0x10, 2}, "", {2}}});
  Check("continuation after a complete frame",
        {{1, true, {0x10, 1}, "", {1}}, {2, true, {0x00, 2}, kNonStarting}});
  Check("lost packet",
        {{1, false, {0x10, 1}, kMore},
         {3, true, {0x00, 3}, kMissing},
         {4, true, {0x00, 4}, kNonStarting},
         {5, true, {0x10, 5}, "", {5}}});
  Check("empty payload", {{1, true, {}, "packet is not large enough"}});
  Check("truncated descriptor drops the partial frame",
        {{1, false, {0x10, 1}, kMore},
         {2, false, {0x80}, "packet is not large enough"},
         {3, true, {0x00, 3}, kNonStarting}});
  Check("descriptor alone drops the partial frame",
        {{1, false, {0x10, 1}, kMore}, {2, false, {0x00}, "payload is empty"}, {3, true, {0x00, 3}, kNonStarting}});
}

TEST(VP8Decoder, FrameSizeLimit) {
  // 32 chunks of 65,536 bytes make 2 MiB exactly; one byte more is refused.
  constexpr size_t kChunk = 65536;
  for (size_t extra : {0, 1}) {
    Decoder d;
    ASSERT_TRUE(d.Init());
    uint16_t seq = 0;
    for (size_t i = 0; i < 32; ++i, ++seq) {
      common::Bytes payload(1 + kChunk, 0xAA);
      payload[0] = i == 0 ? 0x10 : 0x00;
      auto r = d.Decode(Packet(seq, i == 31 && extra == 0, std::move(payload)));
      if (i < 31 || extra != 0) {
        ASSERT_EQ(ErrorOf(r), kMore) << i;
      } else {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->size(), MaxFrameSize);
      }
    }
    if (extra == 0) continue;
    auto r = d.Decode(Packet(seq, true, {0x00, 1}));
    EXPECT_EQ(ErrorOf(r), "frame size (2097153) is too big, maximum is 2097152");
    r = d.Decode(Packet(static_cast<uint16_t>(seq + 1), true, {0x00, 1}));
    EXPECT_EQ(ErrorOf(r), kNonStarting);
  }
}

}  // namespace
}  // namespace rivelka::format::rtpvp8
