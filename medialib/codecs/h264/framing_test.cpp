/*
 * Checks splitting, joining, unescaping and the random-access decision on short literal byte
 * strings. The splitting tests compare both the error text and the units found, while separate
 * tests cover the limits, cut-off streams and oversized SEI values. Several tests hold views into
 * local vectors, so those vectors have to outlive each use of the result.
 */
#include "medialib/codecs/h264/framing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/format.hpp"
#include "common/test_util.hpp"
#include "medialib/codecs/h264/nalu_type.hpp"

namespace pelkora::h264 {
namespace {

using Units = std::vector<std::vector<uint8_t>>;

// Copies the viewed bytes into vectors so that results compare by content. The buffer behind the
// views must still exist when this runs.
Units Copy(const NALUs& nalus) {
  Units out;
  for (auto n : nalus) out.emplace_back(n.begin(), n.end());
  return out;
}

using common::testing::ErrorOf;

TEST(AnnexB, Unmarshal) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    Units units;
    std::string error;
  };
  const Case cases[] = {
      {"3-byte then 4-byte start code", {0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 0x42}, {{0x09, 0xF0}, {0x67, 0x42}}, ""},
      {"only the zero before a start code is dropped", {0, 0, 1, 0xAA, 0, 0, 0, 0, 1, 0xBB}, {{0xAA, 0}, {0xBB}}, ""},
      {"trailing zeros stay in the last unit", {0, 0, 0, 1, 0xAA, 0, 0}, {{0xAA, 0, 0}}, ""},
      {"empty unit skipped", {0, 0, 1, 0, 0, 1, 0xAA}, {{0xAA}}, ""},
      {"start code alone", {0, 0, 0, 1}, {}, "Annex-B unit doesn't contain any NALU"},
      {"two empty units", {0, 0, 1, 0, 0, 1}, {}, "Annex-B unit doesn't contain any NALU"},
      {"short start code", {0, 1, 0xAA}, {}, "initial delimiter not found"},
      {"five-byte start code", {0, 0, 0, 0, 1, 0xAA}, {}, "initial delimiter not found"},
      {"empty buffer", {}, {}, "initial delimiter not found"},
  };
  for (const auto& c : cases) {
    // The input lives in `cases`, so the views in `r` are still valid when they are copied below.
    auto r = AnnexB::Unmarshal(c.in);
    EXPECT_EQ(ErrorOf(r), c.error) << c.name;
    if (r) {
      EXPECT_EQ(Copy(*r), c.units) << c.name;
    }
  }
  // The table compares message text; these two lines check the error kind that callers can test
  // for. The input here is a temporary, which is fine because only the error is read.
  EXPECT_TRUE(AnnexB::Unmarshal(std::vector<uint8_t>{0, 1}).error().Is(ErrAnnexBNoInitialDelimiter));
  EXPECT_TRUE(AnnexB::Unmarshal(std::vector<uint8_t>{0, 0, 1}).error().Is(ErrAnnexBNoNALUs));
}

TEST(AnnexB, UnitsAreViewsIntoTheInput) {
  const std::vector<uint8_t> in = {0, 0, 1, 0x65, 0x11, 0, 0, 1, 0x41};
  auto r = AnnexB::Unmarshal(in);
  ASSERT_TRUE(r);
  // Comparing addresses proves that no bytes were copied. The first unit follows a 3-byte start
  // code at 0, the second one at 5, hence offsets 3 and 8.
  EXPECT_EQ((*r)[0].data(), in.data() + 3);
  EXPECT_EQ((*r)[1].data(), in.data() + 8);
}

TEST(Framing, Limits) {
  // Count: 51 units fail, 50 pass; the count is reported whole.
  auto annexb_of = [](size_t n) {
    std::vector<uint8_t> b;
    // Each unit is a start code and one byte, so the size limit is far away and only the count can
    // fail.
    for (size_t i = 0; i < n; ++i) b.insert(b.end(), {0, 0, 1, 0x41});
    return b;
  };
  auto avcc_of = [](size_t n) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i < n; ++i) b.insert(b.end(), {0, 0, 0, 1, 0x41});
    return b;
  };
  EXPECT_EQ(AnnexB::Unmarshal(annexb_of(50))->size(), 50u);
  EXPECT_EQ(ErrorOf(AnnexB::Unmarshal(annexb_of(51))), "NALU count (51) exceeds maximum allowed (50)");
  // Far more units than the splitter has room to record; the full 1000 in the message shows that
  // it goes on counting.
  EXPECT_EQ(ErrorOf(AnnexB::Unmarshal(annexb_of(1000))), "NALU count (1000) exceeds maximum allowed (50)");
  EXPECT_EQ(AVCC::Unmarshal(avcc_of(50))->size(), 50u);
  EXPECT_EQ(ErrorOf(AVCC::Unmarshal(avcc_of(51))), "NALU count (51) exceeds maximum allowed (50)");

  // Size: exactly 8 MiB of units pass, one byte more fails with the sum.
  for (size_t extra : {0, 1}) {
    std::vector<uint8_t> annexb = {0, 0, 1, 0x41};
    // The 3 is the start code, so the first unit is exactly 4194304 bytes.
    annexb.resize(3 + MaxAccessUnitSize / 2, 0x41);
    annexb.insert(annexb.end(), {0, 0, 1, 0x41});
    // The inserted 0x41 already belongs to the second unit, hence the - 1. That unit ends up with
    // 4194304 + extra bytes, and the two sum to 8388608 or 8388609.
    annexb.resize(annexb.size() - 1 + MaxAccessUnitSize / 2 + extra, 0x41);
    auto r = AnnexB::Unmarshal(annexb);
    const std::vector<uint8_t> ones(MaxAccessUnitSize / 2, 0x41);
    std::vector<uint8_t> last(MaxAccessUnitSize / 2 + extra, 0x41);
    const std::vector<common::ByteView> units = {ones, last};
    // The joined buffer is a temporary that is gone after this statement, so the views in `avcc`
    // must not be read. The checks below look only at success or the error text.
    auto avcc = AVCC::Unmarshal(AVCC::Marshal(units));
    if (extra == 0) {
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)[0].size() + (*r)[1].size(), MaxAccessUnitSize);
      EXPECT_TRUE(avcc);
    } else {
      EXPECT_EQ(ErrorOf(r), "access unit size (8388609) is too big, maximum is 8388608");
      EXPECT_EQ(ErrorOf(avcc), "access unit size (8388609) is too big, maximum is 8388608");
    }
  }
}

TEST(AVCC, Unmarshal) {
  struct Case {
    const char* name;
    std::vector<uint8_t> in;
    Units units;
    std::string error;
  };
  // "stray bytes" leaves three bytes where a 4-byte length is needed, and "length past the end"
  // announces 5 bytes with one present. "huge length" is also past the end, but the size limit is
  // tested first and decides the message.
  const Case cases[] = {
      {"two units", {0, 0, 0, 1, 0xAA, 0, 0, 0, 2, 0xBB, 0xCC}, {{0xAA}, {0xBB, 0xCC}}, ""},
      {"empty entries skipped", {0, 0, 0, 0, 0, 0, 0, 1, 0xAA, 0, 0, 0, 0}, {{0xAA}}, ""},
      {"only an empty entry", {0, 0, 0, 0}, {}, "AVCC unit doesn't contain any NALU"},
      {"empty buffer", {}, {}, "invalid length"},
      {"length past the end", {0, 0, 0, 5, 0xAA}, {}, "invalid length"},
      {"stray bytes", {0, 0, 0, 1, 0xAA, 1, 2, 3}, {}, "invalid length"},
      {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0xAA}, {}, "access unit size (4294967295) is too big, maximum is 8388608"},
  };
  for (const auto& c : cases) {
    auto r = AVCC::Unmarshal(c.in);
    EXPECT_EQ(ErrorOf(r), c.error) << c.name;
    if (r) {
      EXPECT_EQ(Copy(*r), c.units) << c.name;
    }
  }
  EXPECT_TRUE(AVCC::Unmarshal(std::vector<uint8_t>{0, 0, 0, 0}).error().Is(ErrAVCCNoNALUs));
}

TEST(Framing, MarshalBothForms) {
  const Units units = {{0xAA}, {0xBB, 0xCC}};
  EXPECT_EQ(AVCC::Marshal(units), (std::vector<uint8_t>{0, 0, 0, 1, 0xAA, 0, 0, 0, 2, 0xBB, 0xCC}));
  // The first unit looks the same in both forms because a length of 1 has the same bytes as the
  // start code. The second unit, two bytes long, tells them apart.
  EXPECT_EQ(AnnexB::Marshal(units), (std::vector<uint8_t>{0, 0, 0, 1, 0xAA, 0, 0, 0, 1, 0xBB, 0xCC}));
  // The joined buffer lives until the end of the full expression, long enough for Copy to read the
  // views.
  EXPECT_EQ(Copy(*AnnexB::Unmarshal(AnnexB::Marshal(units))), units);
  EXPECT_EQ(Copy(*AVCC::Unmarshal(AVCC::Marshal(units))), units);
}

// Every split point of a valid Annex B stream either fails cleanly or yields
// units that are views inside the given prefix.
TEST(AnnexB, EveryPrefixIsHandled) {
  // Three units, with start codes of 4, 3 and 4 bytes and a lone zero inside the first unit.
  // Prefixes of 0 to 4 bytes fail; from 5 on there is at least one unit. A cut inside a later
  // start code leaves its zeros in the unit before it.
  const std::vector<uint8_t> stream = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1E, 0, 0, 1, 0x68, 0xCE, 0, 0, 0, 1, 0x65, 0x88, 0x84};
  for (size_t n = 0; n <= stream.size(); ++n) {
    // A copy rather than a view of `stream`, so the pointer checks below measure against the end
    // of the prefix itself.
    const std::vector<uint8_t> prefix(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(n));
    auto r = AnnexB::Unmarshal(prefix);
    if (!r) continue;
    for (auto u : *r) {
      EXPECT_FALSE(u.empty());
      EXPECT_GE(u.data(), prefix.data());
      EXPECT_LE(u.data() + u.size(), prefix.data() + prefix.size());
    }
  }
}

TEST(EmulationPrevention, Remove) {
  // The fourth case has 03 03 after two zeros: only the first 03 goes, and the search starts again
  // after it, so the second stays as data. In the third case an 03 at the very end is removed too.
  const std::pair<std::vector<uint8_t>, std::vector<uint8_t>> cases[] = {
      {{0, 0, 3, 1}, {0, 0, 1}},
      {{0, 0, 3, 0, 0, 3}, {0, 0, 0, 0}},
      {{0, 0, 3}, {0, 0}},
      {{0x11, 0, 0, 3, 3, 0, 0, 3, 0xFF}, {0x11, 0, 0, 3, 0, 0, 0xFF}},
      {{0, 0, 3, 0, 3}, {0, 0, 0, 3}},  // the bytes after a removed 03 are not a 03 of a window
      {{}, {}},
      {{0, 3}, {0, 3}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EmulationPreventionRemove(in), want);
}

// SEI NAL unit (type 6) holding one recovery point message.
std::vector<uint8_t> RecoverySEI(uint8_t payload_byte) {
  // payload type 6, size 1, payload: recovery_frame_cnt ue(v) "1" (0) or "010" (1),
  // flags 0000, then alignment "1" + zeros; then the RBSP stop byte 0x80.
  return {0x06, 0x06, 0x01, payload_byte, 0x80};
}

TEST(IsRandomAccess, IDRAndRecoveryPoints) {
  const std::vector<uint8_t> idr = {0x65, 0x88};
  const std::vector<uint8_t> non_idr = {0x41, 0x9A};
  const std::vector<uint8_t> sps = {0x67, 0x42};
  const auto sei0 = RecoverySEI(0x84);  // 1 0000 1 00: count 0, alignment
  const auto sei1 = RecoverySEI(0x42);  // 010 0000 1: count 1
  // The message uses up all bytes after the header, so the parser reaches the end without a stop
  // byte and the recovery point it found does not count.
  const auto sei_no_stop = std::vector<uint8_t>{0x06, 0x06, 0x01, 0x84};
  // 0x86 is 1 0000 1 1 0: the count is still 0, but the bit after the alignment one is set.
  const auto sei_bad_align = RecoverySEI(0x86);  // alignment bits not zero
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> au;
    bool want;
  };
  // The first case puts the IDR slice after a non-IDR one to show that its position does not
  // matter. "recovery point alone" fails because no slice follows the SEI unit.
  const Case cases[] = {
      {"IDR anywhere", {sps, non_idr, idr}, true},
      {"recovery point then slice", {sps, sei0, non_idr}, true},
      {"slice then recovery point", {non_idr, sei0, non_idr}, false},
      {"recovery point alone", {sei0}, false},
      {"recovery frame count 1", {sei1, non_idr}, false},
      {"SEI without the stop byte", {sei_no_stop, non_idr}, false},
      {"bad alignment bits", {sei_bad_align, non_idr}, false},
      {"truncated SEI", {{0x06}, non_idr}, false},
      {"empty unit inside", {{}, non_idr}, false},
      {"plain slices", {non_idr, non_idr}, false},
  };
  for (const auto& c : cases) {
    NALUs au;
    // `n` must stay a reference: a view of a loop copy would dangle once the iteration ends.
    for (const auto& n : c.au) au.emplace_back(n);
    EXPECT_EQ(IsRandomAccess(au), c.want) << c.name;
  }
}

TEST(IsRandomAccess, HostileSEISizesDoNotOverflow) {
  std::vector<uint8_t> sei = {0x06};
  // The type sums to 64 * 255 = 16320 and no byte other than 0xFF ends it, so reading the value
  // fails at the end of the buffer.
  sei.insert(sei.end(), 64, 0xFF);  // payload type keeps growing, buffer ends
  const std::vector<uint8_t> non_idr = {0x41};
  EXPECT_FALSE(IsRandomAccess(NALUs{sei, non_idr}));
  // The size is 255 + 255 + 16 = 526 while only one byte is left, so the message is rejected
  // before its payload is taken.
  const std::vector<uint8_t> huge_size = {0x06, 0x06, 0xFF, 0xFF, 0x10, 0x80};
  EXPECT_FALSE(IsRandomAccess(NALUs{huge_size, non_idr}));
}

TEST(NALUType, Labels) {
  EXPECT_EQ(String(NALUType::IDR), "IDR");
  EXPECT_EQ(String(NALUType::FUA), "FU-A");
  EXPECT_EQ(String(NALUType::SliceLayerWithoutPartitioning), "SliceLayerWithoutPartitioning");
  // Values without a label keep their number in the text.
  EXPECT_EQ(String(static_cast<NALUType>(0)), "unknown (0)");
  EXPECT_EQ(String(static_cast<NALUType>(30)), "unknown (30)");
  // Formatting with %v has to give the same label as String. The low five bits of 0x65 are 5, the
  // IDR type.
  EXPECT_EQ(common::Sprintf("%v", TypeOf(0x65)), "IDR");
}

}  // namespace
}  // namespace pelkora::h264
