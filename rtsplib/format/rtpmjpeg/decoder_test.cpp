#include "rtsplib/format/rtpmjpeg/decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtpmjpeg {
namespace {

using common::testing::ErrorOf;
using namespace rtppayload::testing;

// A packet: main header (type, Q, 64x48), `extra` headers, then `data`.
rtp::Packet Packet(uint16_t seq, bool marker, uint32_t offset, uint8_t type, uint8_t q, common::Bytes data,
                   common::Bytes extra = {}) {
  common::Bytes payload = {
      0,                                                   // type-specific
      static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset),
      type, q,
      8, 6,  // 64 x 48
  };
  payload.insert(payload.end(), extra.begin(), extra.end());
  payload.insert(payload.end(), data.begin(), data.end());
  rtp::Packet p;
  p.SequenceNumber = seq;
  p.Marker = marker;
  p.Payload = common::SharedBytes(std::move(payload));
  return p;
}

// A quantization table header with tables of all 3 and all 4 (`tables`
// of them, so 1 gives a single table of all 3).
common::Bytes QTables(uint8_t precision = 0, uint16_t length = 128, int tables = 2) {
  common::Bytes b = {0, precision, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
  for (int i = 0; i < tables; ++i) b.insert(b.end(), 64, static_cast<uint8_t>(3 + i));
  return b;
}

// The scan data of a rebuilt image: what follows the SOS segment.
common::Bytes ScanOf(const common::SharedBytes& img) {
  const uint8_t sos[] = {0xFF, 0xDA, 0x00, 0x0C};
  auto it = std::search(img.begin(), img.end(), std::begin(sos), std::end(sos));
  if (it == img.end()) return {};
  return {it + 14, img.end()};
}

TEST(MJPEGDecoder, QuantizationTables) {
  auto t50 = MakeQuantizationTables(50);
  EXPECT_EQ(t50[0], BaseLumaQuantizationTable);
  EXPECT_EQ(t50[1], BaseChromaQuantizationTable);

  auto t10 = MakeQuantizationTables(10);  // scale 500
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(t10[0][i], std::min(255, BaseLumaQuantizationTable[i] * 5)) << i;
    EXPECT_EQ(t10[1][i], std::min(255, BaseChromaQuantizationTable[i] * 5)) << i;
  }

  auto t99 = MakeQuantizationTables(99);  // scale 2: (2 x 16 + 50) / 100 = 0, raised to 1
  EXPECT_EQ(t99[0][0], 1);
  EXPECT_EQ(t99[1][10], 2);  // (2 x 99 + 50) / 100

  // The tables are ITU-T T.81 tables K.1 and K.2 read in zig-zag order.
  const uint8_t zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                              12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                              35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                              58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  const uint8_t k1[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                          14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                          18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                          49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(BaseLumaQuantizationTable[i], k1[zigzag[i]]) << i;
}

TEST(MJPEGDecoder, HeaderErrors) {
  struct Case {
    const char* name;
    rtp::Packet pkt;
    const char* error;
  };
  auto cut = [](rtp::Packet p, size_t n) {
    p.Payload = p.Payload.Slice(0, n);
    return p;
  };
  const Case cases[] = {
      {"main header cut", cut(Packet(1, true, 0, 0, 50, {}), 7), "buffer is too short"},
      {"type 2", Packet(1, true, 0, 2, 50, {1, 2}), "type 2 is not supported"},
      {"type 66", Packet(1, true, 0, 66, 50, {1, 2}), "type 66 is not supported"},
      {"Q 0", Packet(1, true, 0, 0, 0, {1, 2}), "quantization 0 is invalid"},
      {"Q 100", Packet(1, true, 0, 0, 100, {1, 2}), "quantization 100 is invalid"},
      {"Q 127", Packet(1, true, 0, 0, 127, {1, 2}), "quantization 127 is invalid"},
      {"restart header cut", Packet(1, true, 0, 64, 50, {0, 1, 0}), "buffer is too short"},
      {"restart interval 0", Packet(1, true, 0, 65, 50, {0, 0, 0xFF, 0xFF, 1, 2}),
       "restart interval must not be zero"},
      {"table header cut", Packet(1, true, 0, 0, 255, {0, 0, 0}), "buffer is too short"},
      {"16-bit tables", Packet(1, true, 0, 0, 255, QTables(1)), "precision 1 is not supported"},
      {"length 0", Packet(1, true, 0, 0, 255, QTables(0, 0, 0)), "table length 0 is not supported"},
      {"length 63", Packet(1, true, 0, 0, 255, QTables(0, 63)), "table length 63 is not supported"},
      {"length 65", Packet(1, true, 0, 0, 255, QTables(0, 65)), "table length 65 is not supported"},
      {"length 192", Packet(1, true, 0, 0, 255, QTables(0, 192, 3)), "table length 192 is not supported"},
      {"length 256", Packet(1, true, 0, 0, 255, QTables(0, 256, 4)), "table length 256 is not supported"},
      {"one table cut", cut(Packet(1, true, 0, 0, 255, QTables(0, 64, 1)), 8 + 67), "buffer is too short"},
      {"tables cut", cut(Packet(1, true, 0, 0, 255, QTables()), 8 + 131), "buffer is too short"},
      {"no scan data", Packet(1, true, 0, 0, 255, QTables()), "invalid data"},
      {"one byte of scan data", Packet(1, true, 0, 0, 50, {1}), "invalid data"},
  };
  for (const auto& c : cases) {
    Decoder d;
    ASSERT_TRUE(d.Init());
    EXPECT_EQ(ErrorOf(d.Decode(c.pkt)), c.error) << c.name;
  }
}

TEST(MJPEGDecoder, Image) {
  Decoder d;
  ASSERT_TRUE(d.Init());
  EXPECT_EQ(ErrorOf(d.Decode(Packet(1, false, 0, 65, 255, {1, 2, 3}, [] {
              common::Bytes b = {0, 8, 0xFF, 0xFF};  // interval 8
              auto t = QTables();
              b.insert(b.end(), t.begin(), t.end());
              return b;
            }()))),
            kMore);
  auto r = d.Decode(Packet(2, true, 3, 65, 255, {4, 5}, {0, 8, 0, 0}));
  ASSERT_TRUE(r) << ErrorOf(r);
  const common::Bytes img(r->begin(), r->end());
  // SOI, DQT with the tables received.
  EXPECT_EQ((common::Bytes{img.begin(), img.begin() + 8}), (common::Bytes{0xFF, 0xD8, 0xFF, 0xDB, 0, 0x84, 0, 3}));
  EXPECT_EQ(img[72], 4);
  // SOF0 of 64x48, 4:2:0.
  EXPECT_EQ((common::Bytes{img.begin() + 136, img.begin() + 148}),
            (common::Bytes{0xFF, 0xC0, 0, 17, 8, 0, 48, 0, 64, 3, 0, 0x22}));
  // Four DHT segments: luma DC, luma AC, chroma DC, chroma AC.
  size_t pos = 155;
  for (uint8_t cls : {0x00, 0x10, 0x01, 0x11}) {
    ASSERT_EQ(img[pos], 0xFF);
    ASSERT_EQ(img[pos + 1], 0xC4);
    EXPECT_EQ(img[pos + 4], cls);
    pos += 2 + ((img[pos + 2] << 8) | img[pos + 3]);
  }
  EXPECT_EQ(pos, 155u + 2 * (5 + 16 + 12) + 2 * (5 + 16 + 162));
  // DRI, SOS, the scan data and an EOI.
  EXPECT_EQ((common::Bytes{img.begin() + static_cast<ptrdiff_t>(pos), img.begin() + static_cast<ptrdiff_t>(pos) + 6}),
            (common::Bytes{0xFF, 0xDD, 0, 4, 0, 8}));
  EXPECT_EQ(ScanOf(*r), (common::Bytes{1, 2, 3, 4, 5, 0xFF, 0xD9}));

  // Tables from Q, no restart interval; the scan data's own EOI kept alone.
  r = d.Decode(Packet(3, true, 0, 0, 50, {1, 2, 0xFF, 0xD9}));
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(ScanOf(*r), (common::Bytes{1, 2, 0xFF, 0xD9}));
  EXPECT_EQ((*r)[7], BaseLumaQuantizationTable[0]);
  const uint8_t dri[] = {0xFF, 0xDD};
  EXPECT_EQ(std::search(r->begin(), r->end(), std::begin(dri), std::end(dri)), r->end());
}

// The DQT segment of a rebuilt image: its two tables.
std::pair<common::Bytes, common::Bytes> DQTOf(const common::SharedBytes& img) {
  // SOI, FF DB 00 84, then each table: its id byte and 64 bytes.
  if (img.size() < 4 + 4 + 2 * 65) return {};
  return {common::Bytes(img.begin() + 7, img.begin() + 7 + 64), common::Bytes(img.begin() + 72, img.begin() + 72 + 64)};
}

TEST(MJPEGDecoder, QuantizationTableHeader) {
  struct Case {
    const char* name;
    common::Bytes header;
    uint8_t luma;
    uint8_t chroma;
  };
  const Case cases[] = {
      {"two tables", QTables(0, 128, 2), 3, 4},
      // One table for every component, as ffmpeg sends unless asked for two.
      {"one table", QTables(0, 64, 1), 3, 3},
  };
  for (const auto& c : cases) {
    common::Bytes scan = {1, 2, 3, 0xFF, 0xD9};
    // Whole: the image carries the tables.
    {
      Decoder d;
      ASSERT_TRUE(d.Init());
      auto r = d.Decode(Packet(1, true, 0, 1, 200, scan, c.header));
      ASSERT_TRUE(r) << c.name << ": " << ErrorOf(r);
      auto [luma, chroma] = DQTOf(*r);
      EXPECT_EQ(luma, common::Bytes(64, c.luma)) << c.name;
      EXPECT_EQ(chroma, common::Bytes(64, c.chroma)) << c.name;
      EXPECT_EQ(ScanOf(*r), scan) << c.name;
    }
    // Every header cut short is refused, and the next image comes out.
    for (size_t n = 0; n < c.header.size(); ++n) {
      Decoder d;
      ASSERT_TRUE(d.Init());
      common::Bytes cut(c.header.begin(), c.header.begin() + static_cast<ptrdiff_t>(n));
      auto p = Packet(1, false, 0, 1, 200, {}, cut);
      EXPECT_EQ(ErrorOf(d.Decode(p)), "buffer is too short") << c.name << " cut at " << n;
      EXPECT_EQ(ErrorOf(d.Decode(Packet(2, true, 1, 1, 200, scan))), "received wrong fragment") << c.name << n;
      auto r = d.Decode(Packet(3, true, 0, 1, 200, scan, c.header));
      ASSERT_TRUE(r) << c.name << " cut at " << n << ": " << ErrorOf(r);
      EXPECT_EQ(ScanOf(*r), scan);
    }
  }
}

// A stream of images in two packets each, one table per image start as
// ffmpeg sends them, with bad images in between: only the bad ones are
// lost.
TEST(MJPEGDecoder, BadImageLosesOnlyItself) {
  struct Image {
    common::Bytes header;  // of the first packet
    bool good;
  };
  const Image images[] = {
      {QTables(0, 64, 1), true},
      {QTables(0, 96), false},      // malformed length
      {QTables(2, 64, 1), false},   // unsupported precision
      {QTables(0, 64, 1), true},
      {QTables(0, 128), true},
      {{0, 0, 0}, false},           // cut
      {QTables(0, 64, 1), true},
  };
  Decoder d;
  ASSERT_TRUE(d.Init());
  uint16_t seq = 1;
  int delivered = 0;
  for (size_t i = 0; i < std::size(images); ++i) {
    auto first = d.Decode(Packet(seq++, false, 0, 1, 255, {1, 2, 3}, images[i].header));
    auto last = d.Decode(Packet(seq++, true, 3, 1, 255, {4, 5, 6}));
    if (images[i].good) {
      EXPECT_EQ(ErrorOf(first), kMore) << i;
      ASSERT_TRUE(last) << i << ": " << ErrorOf(last);
      EXPECT_EQ(ScanOf(*last), (common::Bytes{1, 2, 3, 4, 5, 6, 0xFF, 0xD9})) << i;
      ++delivered;
    } else {
      EXPECT_NE(ErrorOf(first), kMore) << i;
      EXPECT_EQ(ErrorOf(last), "received wrong fragment") << i;
    }
  }
  EXPECT_EQ(delivered, 4);
}

TEST(MJPEGDecoder, Fragments) {
  struct Step {
    rtp::Packet pkt;
    std::string error;
  };
  const std::vector<Step> steps = {
      {Packet(1, false, 5, 0, 50, {1, 2}), kNoPrevious},
      {Packet(2, false, 0, 0, 50, {1, 2}), kMore},
      {Packet(4, false, 5, 0, 50, {1, 2}), "received wrong fragment"},
      {Packet(5, true, 7, 0, 50, {1, 2}), "received wrong fragment"},
      {Packet(6, false, 0, 0, 50, {1, 2}), kMore},
      {Packet(7, false, 2, 1, 50, {1, 2}), "JPEG headers changed within frame"},
      {Packet(8, false, 0, 64, 50, {1, 2}, {0, 1, 0, 0}), kMore},
      {Packet(9, false, 2, 64, 50, {1, 2}, {0, 2, 0, 0}), "JPEG headers changed within frame"},
      {Packet(10, false, 0, 64, 50, {1, 2}, {0, 1, 0, 0}), kMore},
      // Width, height and Q are not compared.
      {Packet(11, false, 2, 64, 90, {3, 4}, {0, 1, 0, 0}), kMore},
      {Packet(12, true, 4, 64, 90, {5, 6}, {0, 1, 0, 0}), ""},
      // After an image, a continuation is a wrong fragment.
      {Packet(13, true, 9, 64, 90, {5, 6}, {0, 1, 0, 0}), "received wrong fragment"},
  };
  Decoder d;
  ASSERT_TRUE(d.Init());
  for (size_t i = 0; i < steps.size(); ++i) {
    auto r = d.Decode(steps[i].pkt);
    EXPECT_EQ(ErrorOf(r), steps[i].error) << i;
    if (r) {
      EXPECT_EQ(ScanOf(*r), (common::Bytes{1, 2, 3, 4, 5, 6, 0xFF, 0xD9}));
    }
  }
}

}  // namespace
}  // namespace rivelka::format::rtpmjpeg
