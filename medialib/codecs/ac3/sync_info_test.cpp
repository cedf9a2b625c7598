/*
 * Checks the AC-3 header readers against hand-built byte strings, one table of cases for each
 * record. An empty error string marks a case that must succeed, and the getters are compared just
 * for those. The inputs hold only the bytes that the readers look at, not whole frames.
 */
#include "medialib/codecs/ac3/sync_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"

namespace pelkora::ac3 {
namespace {

using Bytes = std::vector<uint8_t>;

using common::testing::ErrorOf;

// The fifth byte decides nearly every case, since it holds both codes. 0x5D is 01 011101, so fscod
// 1 and code 29, whose 836 words make 1672 bytes. 0xC0 and 0x26 are the first values past the
// valid range of fscod and frmsizecod.
TEST(AC3SyncInfo, Unmarshal) {
  struct Case {
    const char* name;
    Bytes in;
    int sample_rate;
    int frame_size;
    std::string error;
  };
  const Case cases[] = {
      // sync word, crc1, fscod 00 (48 kHz) frmsizecod 28 (384 kbit/s)
      {"48 kHz 384 kbit/s", {0x0B, 0x77, 0x12, 0x34, 0x1C}, 48000, 1536, ""},
      // fscod 01 (44.1 kHz): odd codes carry the extra word
      {"44.1 kHz code 28", {0x0B, 0x77, 0, 0, 0x5C}, 44100, 1670, ""},
      {"44.1 kHz code 29", {0x0B, 0x77, 0, 0, 0x5D}, 44100, 1672, ""},
      // fscod 10 (32 kHz), largest code 37
      {"32 kHz code 37", {0x0B, 0x77, 0, 0, 0xA5}, 32000, 3840, ""},
      {"48 kHz code 0", {0x0B, 0x77, 0, 0, 0x00}, 48000, 128, ""},
      {"reserved fscod", {0x0B, 0x77, 0, 0, 0xC0}, 0, 0, "invalid fscod"},
      {"frmsizecod 38", {0x0B, 0x77, 0, 0, 0x26}, 0, 0, "invalid frmsizecod"},
      {"bad sync word", {0x0B, 0x78, 0, 0, 0x1C}, 0, 0, "invalid sync word"},
      {"four bytes", {0x0B, 0x77, 0, 0}, 0, 0, "not enough bits"},
  };
  for (const auto& c : cases) {
    SyncInfo si;
    // An ASSERT ends the whole test at the first mismatch, so the getters below never run on a
    // record with an unexpected result.
    ASSERT_EQ(ErrorOf(si.Unmarshal(c.in)), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(si.SampleRate(), c.sample_rate) << c.name;
      EXPECT_EQ(si.FrameSize(), c.frame_size) << c.name;
    }
  }
}

// The cases vary acmod because it moves the lfeon bit: right after acmod for mono and dual mono,
// two bits later for stereo and 2/1, four bits later for 3/2.
TEST(AC3BSI, Unmarshal) {
  struct Case {
    const char* name;
    Bytes in;
    uint8_t acmod;
    bool lfe;
    int channels;
    std::string error;
  };
  const Case cases[] = {
      // bsid 01000, bsmod 000 | acmod 111, cmixlev 00, surmixlev 00, lfeon 1
      {"3/2 with LFE", {0x40, 0xE1}, 7, true, 6, ""},
      // acmod 010, dsurmod 00, lfeon 0
      {"stereo", {0x40, 0x40}, 2, false, 2, ""},
      // acmod 001 (no mix levels), lfeon 1
      {"mono with LFE", {0x40, 0x30}, 1, true, 2, ""},
      // acmod 100, surmixlev 00, lfeon 1
      {"2/1 with LFE", {0x40, 0x84}, 4, true, 4, ""},
      // acmod 000 (dual mono), lfeon 1
      {"dual mono", {0x40, 0x10}, 0, true, 3, ""},
      // bsid 6 (alternate syntax) is still AC-3
      {"bsid 6", {0x30, 0x40}, 2, false, 2, ""},
      {"bsid 9", {0x48, 0x40}, 0, false, 0, "unsupported bsid: 9"},
      {"one byte", {0x40}, 0, false, 0, "not enough bits"},
  };
  for (const auto& c : cases) {
    // A new record for each case keeps fields of an earlier one from hiding a missed assignment.
    BSI bsi;
    ASSERT_EQ(ErrorOf(bsi.Unmarshal(c.in)), c.error) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(bsi.Acmod, c.acmod) << c.name;
      EXPECT_EQ(bsi.LfeOn, c.lfe) << c.name;
      EXPECT_EQ(bsi.ChannelCount(), c.channels) << c.name;
    }
  }
  BSI bsi;
  // 0x45 is 01000 101, so bsid 8, the highest accepted, and bsmod 5.
  ASSERT_TRUE(bsi.Unmarshal(Bytes{0x45, 0xE1}));
  EXPECT_EQ(bsi.Bsid, 8);
  EXPECT_EQ(bsi.Bsmod, 5);
}

}  // namespace
}  // namespace pelkora::ac3
