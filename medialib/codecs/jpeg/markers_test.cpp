/*
 * Checks the JPEG segment records in both directions. Hand-built bodies go through `Unmarshal`,
 * failures are compared as message text through `ErrorOf`, and `Marshal` output is compared byte
 * by byte. `Marshal` writes the marker and length that `Unmarshal` does not take, so the SOF and
 * SOS round trips first drop four bytes with `subspan(4)`. Where a record holds views, the bytes
 * behind them are named locals that outlive it.
 */
#include "medialib/codecs/jpeg/markers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"

namespace pelkora::jpeg {
namespace {

using common::testing::ErrorOf;

// A SOF0 body of a 640x480 three-component image whose first component has
// the given sampling factors.
std::vector<uint8_t> SOF0Body(uint8_t samp0) {
  // The body is 6 + 3 * 3 = 15 bytes. `UnmarshalErrors` patches it by offset: 0 is the precision,
  // 5 the component count, and 7, 10 and 13 the sampling bytes, so moving a byte here breaks those
  // cases.
  return {
      0x08,              // sample precision
      0x01, 0xE0,        // height 480
      0x02, 0x80,        // width 640
      0x03,              // components
      0x01, samp0, 0x00,  // component 1: sampling, table 0
      0x02, 0x11, 0x01,  // component 2: 1x1, table 1
      0x03, 0x11, 0x01,  // component 3: 1x1, table 1
  };
}

TEST(JPEGStartOfFrame1, Unmarshal) {
  StartOfFrame1 sof;
  // Sampling byte 0x21 is 2 horizontally (high four bits) by 1 vertically. Passing a temporary
  // body works because this record keeps only integers, no views.
  ASSERT_TRUE(sof.Unmarshal(SOF0Body(0x21)));
  EXPECT_EQ(sof.Type, 0);
  EXPECT_EQ(sof.Width, 640);
  EXPECT_EQ(sof.Height, 480);
  // The body's selectors name tables 0 and 1, yet the count keeps its initial 0.
  EXPECT_EQ(sof.QuantizationTableCount, 0);

  StartOfFrame1 sof2;
  ASSERT_TRUE(sof2.Unmarshal(SOF0Body(0x22)));
  EXPECT_EQ(sof2.Type, 1);
}

TEST(JPEGStartOfFrame1, UnmarshalErrors) {
  // Each call patches a fresh copy, so a case has exactly one wrong field and its message can come
  // from no other check.
  auto with = [](size_t index, uint8_t value) {
    auto b = SOF0Body(0x21);
    b[index] = value;
    return b;
  };
  auto body = SOF0Body(0x21);
  const std::vector<uint8_t> longer = [&] {
    auto b = body;
    b.push_back(0);
    return b;
  }();
  // The messages print sampling bytes in hex without a prefix (0x11 gives "11"), but precision and
  // component count in decimal.
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {{}, "unsupported SOF size of 0"},
      {longer, "unsupported SOF size of 16"},
      {with(0, 12), "precision 12 is not supported"},
      {with(5, 1), "number of components = 1 is not supported"},
      {with(7, 0x11), "samp0 11 is not supported"},
      {with(10, 0x21), "samp1 21 is not supported"},
      {with(13, 0x22), "samp2 22 is not supported"},
  };
  for (const auto& [in, want] : cases) {
    StartOfFrame1 sof;
    EXPECT_EQ(ErrorOf(sof.Unmarshal(in)), want);
  }
  // The size is set before the component tests.
  StartOfFrame1 sof;
  // A failed call can therefore leave a partly filled record. Here component count 1 is refused
  // after 640 and 480 were stored.
  EXPECT_FALSE(sof.Unmarshal(with(5, 1)));
  EXPECT_EQ(sof.Width, 640);
  EXPECT_EQ(sof.Height, 480);
}

TEST(JPEGStartOfFrame1, Marshal) {
  // Type 65 is 64 + 1, and only the 1 shows in the segment, as sampling 0x22. Length 17 counts its
  // own two bytes and the 15-byte body, but not the marker.
  const StartOfFrame1 sof{.Type = 65, .Width = 640, .Height = 480, .QuantizationTableCount = 2};
  EXPECT_EQ(sof.Marshal(), (common::Bytes{
                               0xFF, 0xC0,        // SOF0
                               0x00, 0x11,        // length 17
                               0x08,              // precision
                               0x01, 0xE0,        // height
                               0x02, 0x80,        // width
                               0x03,              // components
                               0x00, 0x22, 0x00,  // component 0: 2x2 (type 65 is 4:2:0), table 0
                               0x01, 0x11, 0x01,  // component 1: 1x1, table 1
                               0x02, 0x11, 0x01,  // component 2: 1x1, table 1
                           }));

  const StartOfFrame1 one_table{.Type = 64, .Width = 16, .Height = 8, .QuantizationTableCount = 1};
  // One byte already present, four of marker and length, and 15 of body make 20. Body offset n is
  // therefore at index n + 5: sampling byte 7 lands at 12, the chroma selectors 11 and 14 at 16
  // and 19.
  const auto b = one_table.Marshal({0xAA});  // appended to what is there
  ASSERT_EQ(b.size(), 20u);
  EXPECT_EQ(b[0], 0xAA);
  EXPECT_EQ(b[12], 0x21);  // type 64 is 4:2:2
  EXPECT_EQ(b[16], 0x00);  // chroma tables 0 with a single table
  EXPECT_EQ(b[19], 0x00);

  // What Marshal writes reads back.
  StartOfFrame1 back;
  ASSERT_TRUE(back.Unmarshal(common::ByteView(sof.Marshal()).subspan(4)));
  // 65 went in and 1 comes back, since the frame header does not carry the restart part of the
  // type.
  EXPECT_EQ(back.Type, 1);
  EXPECT_EQ(back.Width, 640);
  EXPECT_EQ(back.Height, 480);
}

TEST(JPEGDefineQuantizationTable, Unmarshal) {
  // Two tables of one id byte and 64 entries: 2 * 65 = 130.
  std::vector<uint8_t> body(130);
  body[0] = 0x00;  // precision 0, table 0
  for (size_t i = 1; i <= 64; ++i) body[i] = static_cast<uint8_t>(i);
  body[65] = 0x01;  // precision 0, table 1
  // The values wrap past 255: the last is 200 + 63 = 263, stored as 7.
  for (size_t i = 66; i < 130; ++i) body[i] = static_cast<uint8_t>(200 + i - 66);

  DefineQuantizationTable dqt;
  ASSERT_TRUE(dqt.Unmarshal(body));
  ASSERT_EQ(dqt.Tables.size(), 2u);
  EXPECT_EQ(dqt.Tables[0].ID, 0);
  EXPECT_EQ(dqt.Tables[1].ID, 1);
  EXPECT_EQ(dqt.Tables[1].Precision, 0);
  EXPECT_EQ(dqt.Tables[0].Data.data(), body.data() + 1);  // a view of the input
  EXPECT_EQ(dqt.Tables[1].Data.size(), 64u);
  EXPECT_EQ(dqt.Tables[1].Data[0], 200);

  // Another segment's tables are appended.
  ASSERT_TRUE(dqt.Unmarshal(common::ByteView(body).first(65)));
  EXPECT_EQ(dqt.Tables.size(), 3u);

  // Marshal gives back the segment.
  common::Bytes want = {0xFF, 0xDB, 0x00, 0x84};  // DQT, length 132
  want.insert(want.end(), body.begin(), body.end());
  // Drops the third table, read from the repeated first 65 bytes, so that the two left match
  // `body` again.
  dqt.Tables.pop_back();
  EXPECT_EQ(dqt.Marshal(), want);
}

TEST(JPEGDefineQuantizationTable, UnmarshalErrors) {
  std::vector<uint8_t> short_table(64);  // id byte and 63 entries
  std::vector<uint8_t> precision(65);
  // The high four bits of the id byte are the precision. The body has its full 65 bytes, so length
  // cannot be what fails.
  precision[0] = 0x10;  // 16-bit entries
  // The first table is complete; the second has its id byte and only 9 of 64 entries.
  std::vector<uint8_t> second_short(65 + 10);
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {short_table, "image is too short"},
      {precision, "precision 1 is not supported"},
      {second_short, "image is too short"},
  };
  for (const auto& [in, want] : cases) {
    DefineQuantizationTable dqt;
    EXPECT_EQ(ErrorOf(dqt.Unmarshal(in)), want);
  }
  DefineQuantizationTable empty;
  // An empty body is accepted and adds no table, unlike SOF, where size 0 is an error.
  EXPECT_TRUE(empty.Unmarshal({}));
  EXPECT_TRUE(empty.Tables.empty());
}

TEST(JPEGDefineRestartInterval, UnmarshalAndMarshal) {
  DefineRestartInterval dri;
  ASSERT_TRUE(dri.Unmarshal(std::vector<uint8_t>{0x01, 0x02}));
  EXPECT_EQ(dri.Interval, 0x0102);
  EXPECT_EQ(dri.Marshal(), (common::Bytes{0xFF, 0xDD, 0x00, 0x04, 0x01, 0x02}));
  // The body must be exactly two bytes; shorter and longer ones are both refused.
  EXPECT_EQ(ErrorOf(dri.Unmarshal(std::vector<uint8_t>{0x01})), "unsupported DRI size of 1");
  EXPECT_EQ(ErrorOf(dri.Unmarshal(std::vector<uint8_t>{0, 0, 4})), "unsupported DRI size of 3");
}

TEST(JPEGStartOfScan, UnmarshalAndMarshal) {
  const common::Bytes sos = StartOfScan{}.Marshal();
  EXPECT_EQ(sos, (common::Bytes{0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x00, 0x00, 0x01, 0x11, 0x02, 0x11, 0x00, 0x3F, 0x00}));
  EXPECT_TRUE(StartOfScan{}.Unmarshal(common::ByteView(sos).subspan(4)));
  // Starting one byte early keeps the low length byte, so the body has 11 bytes instead of 10.
  EXPECT_EQ(ErrorOf(StartOfScan{}.Unmarshal(common::ByteView(sos).subspan(3))), "unsupported SOS size of 11");
}

TEST(JPEGMarkers, MarshalChain) {
  // The 16 counts add up to 12, the number of symbols below.
  const std::vector<uint8_t> codes = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> symbols = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  common::Bytes img = StartOfImage{}.Marshal();
  img = DefineHuffmanTable{.Codes = codes, .Symbols = symbols, .TableNumber = 1, .TableClass = 0}.Marshal(std::move(img));
  common::Bytes want = {
      0xFF, 0xD8,  // SOI
      0xFF, 0xC4,  // DHT
      0x00, 0x1F,  // length 3 + 16 + 12
      0x01,        // class 0 (DC), table 1
  };
  want.insert(want.end(), codes.begin(), codes.end());
  want.insert(want.end(), symbols.begin(), symbols.end());
  EXPECT_EQ(img, want);
}

}  // namespace
}  // namespace pelkora::jpeg
