/*
 * Checks the E-AC-3 header parser on hand-packed eight-byte frames, covering full and reduced
 * sample rates, the derived channel counts and the exact error texts. Each accepted frame is
 * parsed into a new SyncInfo, so no field value carries over from an earlier case.
 */
#include "medialib/codecs/eac3/sync_info.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "medialib/marshal_cases_test_util.hpp"

namespace pelkora::eac3 {
namespace {

using Bytes = std::vector<uint8_t>;

using namespace pelkora::testing;

TEST(EAC3SyncInfo, Unmarshal) {
  // sync word | strmtyp 00, substreamid 000, frmsiz 010 1111 1111 (767) |
  // fscod 00, numblkscod 11, acmod 111, lfeon 1 | bsid 10000 ...
  SyncInfo si;
  ASSERT_EQ(ErrorOf(si.Unmarshal(Bytes{0x0B, 0x77, 0x02, 0xFF, 0x3F, 0x80, 0, 0})), "");
  EXPECT_EQ(si.Frmsiz, 767);
  EXPECT_EQ(si.Fscod, 0);
  EXPECT_EQ(si.Numblkscod, 3);
  EXPECT_EQ(si.Acmod, 7);
  EXPECT_TRUE(si.Lfeon);
  EXPECT_EQ(si.Bsid, 16);
  EXPECT_EQ(si.SampleRate(), 48000);
  // Acmod 7 gives five channels and lfeon adds the sixth.
  EXPECT_EQ(si.ChannelCount(), 6);

  // fscod 11, fscod2 01 (22.05 kHz), acmod 010, lfeon 0: 6 blocks implied
  SyncInfo reduced;
  ASSERT_EQ(ErrorOf(reduced.Unmarshal(Bytes{0x0B, 0x77, 0x02, 0xFF, 0xD4, 0x80, 0, 0})), "");
  EXPECT_EQ(reduced.Fscod, 3);
  EXPECT_EQ(reduced.Fscod2, 1);
  EXPECT_EQ(reduced.Numblkscod, 3);
  EXPECT_EQ(reduced.SampleRate(), 22050);
  EXPECT_EQ(reduced.ChannelCount(), 2);

  // strmtyp 10, substreamid 011, fscod 10 (32 kHz), numblkscod 01, acmod 001
  SyncInfo other;
  // 0x98 0x10 splits into 10, 011 and 00000010000, so frmsiz 16 crosses the byte boundary.
  ASSERT_EQ(ErrorOf(other.Unmarshal(Bytes{0x0B, 0x77, 0x98, 0x10, 0x92, 0x80, 0, 0})), "");
  EXPECT_EQ(other.Strmtyp, 2);
  EXPECT_EQ(other.Substreamid, 3);
  EXPECT_EQ(other.Frmsiz, 16);
  EXPECT_EQ(other.Numblkscod, 1);
  EXPECT_EQ(other.SampleRate(), 32000);
  EXPECT_EQ(other.ChannelCount(), 1);
}

TEST(EAC3SyncInfo, UnmarshalErrors) {
  // Each row alters the first accepted frame of the test above in one respect, so a single check
  // is responsible for the error. The fields end within the sixth byte, so the seven-byte row pins
  // the eight-byte minimum itself.
  ExpectUnmarshalErrors<SyncInfo>({
    {"seven bytes", {0x0B, 0x77, 0x02, 0xFF, 0x3F, 0x80, 0}, "not enough bytes"},
    {"bad sync word", {0x77, 0x0B, 0x02, 0xFF, 0x3F, 0x80, 0, 0}, "invalid sync word"},
    {"fscod2 11", {0x0B, 0x77, 0x02, 0xFF, 0xFC, 0x80, 0, 0}, "invalid fscod2"},
    // the AC-3 bsid 8 where E-AC-3 has 16
    {"bsid 8", {0x0B, 0x77, 0x02, 0xFF, 0x3F, 0x40, 0, 0}, "invalid bsid for E-AC-3: 8 (expected 16)"},
  });
}

}  // namespace
}  // namespace pelkora::eac3
