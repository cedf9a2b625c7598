#include "rtsplib/format/rtpmjpeg/encoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "rtsplib/format/rtpmjpeg/decoder.hpp"
#include "rtsplib/format/rtppayload/test_util.hpp"

namespace rivelka::format::rtpmjpeg {
namespace {

using common::testing::ErrorOf;
using namespace rtppayload::testing;

// A marker segment: FF, the marker, the length, the body.
common::Bytes Segment(uint8_t marker, const common::Bytes& body) {
  common::Bytes b = {0xFF, marker, static_cast<uint8_t>((body.size() + 2) >> 8),
                     static_cast<uint8_t>(body.size() + 2)};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

// A DQT body of one table whose entries are all `value`.
common::Bytes DQTBody(uint8_t id, uint8_t value) {
  common::Bytes b = {id};  // precision 0, id
  b.insert(b.end(), 64, value);
  return b;
}

common::Bytes SOF0Body(int width, int height, uint8_t samp0, uint8_t t0, uint8_t t1, uint8_t t2) {
  return {
      0x08,                                                                    // precision
      static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),       // height
      static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),         // width
      0x03,                                                                    // components
      0x01, samp0, t0,                                                         // Y: sampling, table
      0x02, 0x11, t1,                                                          // Cb
      0x03, 0x11, t2,                                                          // Cr
  };
}

const common::Bytes kSOSBody = {0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};

// Scan data of `size` bytes ending with EOI, with no other marker.
common::Bytes Scan(size_t size) {
  common::Bytes b;
  for (size_t i = 0; i + 2 < size; ++i) b.push_back(static_cast<uint8_t>(i % 251));
  b.insert(b.end(), {0xFF, 0xD9});
  return b;
}

struct ImageParams {
  int width = 320;
  int height = 240;
  uint8_t samp0 = 0x22;
  uint8_t tables[3] = {0, 1, 1};
  std::vector<common::Bytes> extra = {};  // segments before the SOF
  std::optional<uint16_t> restart = std::nullopt;
  size_t scan = 3000;
};

common::Bytes Image(const ImageParams& s) {
  common::Bytes b = {0xFF, 0xD8};
  auto add = [&](const common::Bytes& part) { b.insert(b.end(), part.begin(), part.end()); };
  add(Segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
  for (const auto& e : s.extra) add(e);
  add(Segment(0xDB, DQTBody(0, 8)));
  add(Segment(0xDB, DQTBody(1, 9)));
  add(Segment(0xC0, SOF0Body(s.width, s.height, s.samp0, s.tables[0], s.tables[1], s.tables[2])));
  add(Segment(0xC4, {0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05}));
  if (s.restart) add(Segment(0xDD, {static_cast<uint8_t>(*s.restart >> 8), static_cast<uint8_t>(*s.restart)}));
  add(Segment(0xDA, kSOSBody));
  add(Scan(s.scan));
  return b;
}

Encoder NewEncoder(int payload_max_size = 0) { return InitEncoder<Encoder>(0x01020304, 7, payload_max_size); }

TEST(MJPEGEncoder, Packets) {
  Encoder e = NewEncoder();
  auto pkts = e.Encode(Image({}));
  ASSERT_TRUE(pkts);
  ASSERT_EQ(pkts->size(), 3u);
  const struct {
    size_t size;
    uint32_t offset;
    bool marker;
  } want[] = {{8 + 132 + 1310, 0, false}, {8 + 1442, 1310, false}, {8 + 248, 2752, true}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& p = (*pkts)[i];
    EXPECT_EQ(p.PayloadType, 26);
    EXPECT_EQ(p.SSRC, 0x01020304u);
    EXPECT_EQ(p.SequenceNumber, 7 + i);
    EXPECT_EQ(p.Timestamp, 0u);
    EXPECT_EQ(p.Marker, want[i].marker) << i;
    EXPECT_EQ(p.Payload.size(), want[i].size) << i;
    const common::Bytes header(p.Payload.begin(), p.Payload.begin() + 8);
    EXPECT_EQ(header, (common::Bytes{
                          0,                                          // type-specific
                          static_cast<uint8_t>(want[i].offset >> 16),  // fragment offset
                          static_cast<uint8_t>(want[i].offset >> 8),  //
                          static_cast<uint8_t>(want[i].offset),       //
                          1,                                          // type: 4:2:0
                          255,                                        // Q: tables in-band
                          40, 30,                                     // 320 / 8, 240 / 8
                      }))
        << i;
  }
  const auto& first = (*pkts)[0].Payload;
  EXPECT_EQ((common::Bytes{first.begin() + 8, first.begin() + 12}), (common::Bytes{0, 0, 0, 128}));
  EXPECT_EQ(first[12], 8);        // luma table
  EXPECT_EQ(first[12 + 64], 9);   // chroma table
  EXPECT_EQ(first[12 + 128], 0);  // scan data
}

TEST(MJPEGEncoder, TablesChosenByTheFrameHeader) {
  struct Case {
    const char* name;
    uint8_t tables[3];
    uint8_t luma, chroma;
  };
  const Case cases[] = {
      {"usual", {0, 1, 1}, 8, 9},
      // Two tables written, every component pointing at the first.
      {"one table for all", {0, 0, 0}, 8, 8},
      {"swapped", {1, 0, 0}, 9, 8},
  };
  for (const auto& c : cases) {
    Encoder e = NewEncoder();
    auto pkts = e.Encode(Image({.tables = {c.tables[0], c.tables[1], c.tables[2]}}));
    ASSERT_TRUE(pkts) << c.name << ": " << ErrorOf(pkts);
    EXPECT_EQ((*pkts)[0].Payload[12], c.luma) << c.name;
    EXPECT_EQ((*pkts)[0].Payload[12 + 64], c.chroma) << c.name;
  }
}

TEST(MJPEGEncoder, SegmentsWithALengthAreSkipped) {
  // Bodies that hold what looks like markers: a DQT that would replace
  // table 0, a DRI of interval 0, a SOS.
  common::Bytes fake = {0xFF, 0xDB, 0x00, 0x43};
  const auto dqt = DQTBody(0, 1);
  fake.insert(fake.end(), dqt.begin(), dqt.end());
  fake.insert(fake.end(), {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xDA});
  common::Bytes fill = {0xFF, 0xFF, 0xFF};  // fill bytes before a marker
  const auto comment = Segment(0xFE, fake);
  fill.insert(fill.end(), comment.begin(), comment.end());
  for (uint8_t marker : {0xE1, 0xE5, 0xEE, 0xEF, 0xFE, 0xCC, 0xC8, 0xDC, 0x02}) {
    Encoder e = NewEncoder();
    auto pkts = e.Encode(Image({.extra = {Segment(marker, fake), fill}}));
    ASSERT_TRUE(pkts) << int(marker) << ": " << ErrorOf(pkts);
    EXPECT_EQ((*pkts)[0].Payload[4], 1) << int(marker);   // no restart interval
    EXPECT_EQ((*pkts)[0].Payload[12], 8) << int(marker);  // the real table 0
  }
}

TEST(MJPEGEncoder, RestartInterval) {
  Encoder e = NewEncoder();
  auto pkts = e.Encode(Image({.samp0 = 0x21, .restart = 4}));
  ASSERT_TRUE(pkts);
  for (const auto& p : *pkts) {
    EXPECT_EQ(p.Payload[4], 64);
    EXPECT_EQ((common::Bytes{p.Payload.begin() + 8, p.Payload.begin() + 12}), (common::Bytes{0, 4, 0xFF, 0xFF}));
  }
  EXPECT_EQ((*pkts)[0].Payload.size(), 1450u);
  EXPECT_EQ((*pkts)[0].Payload[12 + 4], 8);  // the luma table after both headers
}

TEST(MJPEGEncoder, Sizes) {
  struct Case {
    int width, height;
    uint8_t w8, h8;
  };
  const Case cases[] = {{2040, 8, 255, 1}, {100, 50, 13, 7}, {1366, 768, 171, 96}};
  for (const auto& c : cases) {
    Encoder e = NewEncoder();
    auto pkts = e.Encode(Image({.width = c.width, .height = c.height}));
    ASSERT_TRUE(pkts) << c.width;
    EXPECT_EQ((*pkts)[0].Payload[6], c.w8) << c.width;
    EXPECT_EQ((*pkts)[0].Payload[7], c.h8) << c.width;
  }
}

TEST(MJPEGEncoder, ScanDataSizes) {
  struct Case {
    int max;
    size_t scan;
    std::vector<size_t> payloads;
  };
  const Case cases[] = {
      {0, 0, {140}},
      {0, 1310, {1450}},
      {0, 1311, {1450, 9}},
      {145, 10, {145, 13}},
  };
  for (const auto& c : cases) {
    Encoder e = NewEncoder(c.max);
    auto img = Image({});
    // Replace the scan data.
    img.resize(img.size() - 3000);
    const auto scan = c.scan >= 2 ? Scan(c.scan) : common::Bytes(c.scan, 0x11);
    img.insert(img.end(), scan.begin(), scan.end());
    auto pkts = e.Encode(img);
    ASSERT_TRUE(pkts) << c.scan;
    EXPECT_EQ(Sizes(*pkts), c.payloads) << c.scan;
    EXPECT_TRUE(pkts->back().Marker);
  }
}

TEST(MJPEGEncoder, Errors) {
  auto with_sof = [](common::Bytes sof_body) {
    common::Bytes b = {0xFF, 0xD8};
    for (const auto& s : {Segment(0xDB, DQTBody(0, 8)), Segment(0xC0, sof_body), Segment(0xDA, kSOSBody), Scan(10)}) {
      b.insert(b.end(), s.begin(), s.end());
    }
    return b;
  };
  auto replace_marker = [](common::Bytes img, uint8_t from, uint8_t to) {
    for (size_t i = 0; i + 1 < img.size(); ++i) {
      if (img[i] == 0xFF && img[i + 1] == from) {
        img[i + 1] = to;
        break;
      }
    }
    return img;
  };
  common::Bytes truncated = Image({});
  truncated.resize(40);  // inside the first DQT segment

  struct Case {
    const char* name;
    common::Bytes image;
    std::string error;
  };
  const Case cases[] = {
      {"empty", {}, "image is too short"},
      {"one byte", {0xFF}, "image is too short"},
      {"SOI alone", {0xFF, 0xD8}, "SOF not found"},
      {"length cut", {0xFF, 0xD8, 0xFF, 0xE0, 0x00}, "image is too short"},
      {"segment beyond the image", truncated, "segment length 67 is invalid"},
      {"segment length 1", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01}, "segment length 1 is invalid"},
      {"progressive", replace_marker(Image({}), 0xC0, 0xC2), "unsupported JPEG frame type 2 (only baseline is supported)"},
      {"extended", replace_marker(Image({}), 0xC0, 0xC1), "unsupported JPEG frame type 1 (only baseline is supported)"},
      {"arithmetic", replace_marker(Image({}), 0xC0, 0xC9), "unsupported JPEG frame type 9 (only baseline is supported)"},
      {"SOS of the wrong size", replace_marker(Image({}), 0xC0, 0xDA), "unsupported SOS size of 15"},
      {"SOS before SOF", replace_marker(Image({}), 0xC0, 0xE2), "SOF not found"},
      {"three chroma tables", Image({.tables = {0, 1, 2}}), "chroma components use different quantization tables"},
      {"no luma table", Image({.tables = {3, 1, 1}}), "luminance quantization table 3 is missing"},
      {"no chroma table", with_sof(SOF0Body(64, 64, 0x21, 0, 1, 1)), "chrominance quantization table 1 is missing"},
      {"restart interval 0", Image({.restart = 0}), "restart interval must not be zero"},
      {"too wide", Image({.width = 2041}), "image size 2041x240 is too big, maximum is 2040"},
      {"four components", with_sof({8, 0, 8, 0, 8, 4, 1, 0x21, 0, 2, 0x11, 0, 3, 0x11, 0, 4, 0x11, 0}),
       "unsupported SOF size of 18"},
      {"sampling 1x1", with_sof(SOF0Body(64, 64, 0x11, 0, 0, 0)), "samp0 11 is not supported"},
  };
  for (const auto& c : cases) {
    Encoder e = NewEncoder();
    EXPECT_EQ(ErrorOf(e.Encode(c.image)), c.error) << c.name;
  }

  Encoder e = NewEncoder(144);
  EXPECT_EQ(ErrorOf(e.Encode(Image({}))), "payload size limit 144 is too small");
}

TEST(MJPEGEncoder, RoundTrip) {
  Encoder e = NewEncoder();
  Decoder d;
  ASSERT_TRUE(d.Init());
  const auto image = Image({.restart = 2, .scan = 5000});
  auto pkts = e.Encode(image);
  ASSERT_TRUE(pkts);
  common::Result<common::SharedBytes> r = common::Fail("no packets");
  for (const auto& p : *pkts) r = d.Decode(p);
  ASSERT_TRUE(r) << ErrorOf(r);
  const common::Bytes out(r->begin(), r->end());

  // SOI, DQT of tables 0 (all 8) and 1 (all 9).
  ASSERT_GT(out.size(), 140u);
  EXPECT_EQ((common::Bytes{out.begin(), out.begin() + 7}), (common::Bytes{0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x84, 0x00}));
  EXPECT_EQ(out[7], 8);
  EXPECT_EQ(out[71], 1);
  EXPECT_EQ(out[72], 9);
  // SOF0: 4:2:0, 320x240, chroma on table 1.
  const common::Bytes sof(out.begin() + 136, out.begin() + 155);
  EXPECT_EQ(sof, (common::Bytes{0xFF, 0xC0, 0, 17, 8, 0, 240, 1, 64, 3, 0, 0x22, 0, 1, 0x11, 1, 2, 0x11, 1}));
  // The scan data unchanged at the end, with its EOI and no other.
  const auto scan = Scan(5000);
  ASSERT_GT(out.size(), scan.size());
  EXPECT_TRUE(std::equal(scan.begin(), scan.end(), out.end() - static_cast<ptrdiff_t>(scan.size())));
  // DRI and SOS just before it.
  const common::Bytes dri_sos(out.end() - static_cast<ptrdiff_t>(scan.size()) - 20,
                              out.end() - static_cast<ptrdiff_t>(scan.size()));
  EXPECT_EQ(dri_sos, (common::Bytes{0xFF, 0xDD, 0, 4, 0, 2, 0xFF, 0xDA, 0, 12, 3, 0, 0, 1, 0x11, 2, 0x11, 0, 0x3F,
                                    0}));
}

}  // namespace
}  // namespace rivelka::format::rtpmjpeg
