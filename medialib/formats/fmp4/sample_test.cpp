#include "medialib/formats/fmp4/sample.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pelkora::fmp4 {
namespace {

using V = std::vector<uint8_t>;

std::vector<common::ByteView> Views(const std::vector<V>& units) { return {units.begin(), units.end()}; }

V Bytes(const common::SharedBytes& b) { return V(b.begin(), b.end()); }

TEST(Sample, FillH264) {
  const std::vector<V> idr = {
      {0x67, 0x42, 0xC0, 0x1E},  // SPS
      {0x68, 0xCE},              // PPS
      {0x65, 0x88, 0x84},        // IDR slice
  };
  Sample s;
  ASSERT_TRUE(s.FillH264(-1000, Views(idr)));
  EXPECT_EQ(Bytes(s.Payload), (V{0, 0, 0, 4, 0x67, 0x42, 0xC0, 0x1E,  // length 4, SPS
                                 0, 0, 0, 2, 0x68, 0xCE,              // length 2, PPS
                                 0, 0, 0, 3, 0x65, 0x88, 0x84}));     // length 3, IDR
  EXPECT_EQ(s.PTSOffset, -1000);
  EXPECT_FALSE(s.IsNonSyncSample);

  const std::vector<V> non_idr = {{0x41, 0x9A, 0x02}};
  ASSERT_TRUE(s.FillH264(2000, Views(non_idr)));
  EXPECT_EQ(s.PTSOffset, 2000);
  EXPECT_TRUE(s.IsNonSyncSample);

  auto nalus = s.GetH264();
  ASSERT_TRUE(nalus);
  ASSERT_EQ(nalus->size(), 1u);
  EXPECT_EQ(V(nalus->at(0).begin(), nalus->at(0).end()), non_idr[0]);
  EXPECT_EQ(nalus->at(0).data(), s.Payload.data() + 4);  // a view into the payload
}

TEST(Sample, FillH265SyncTypes) {
  struct Case {
    uint8_t type;
    bool sync;
  };
  for (const Case c : {Case{19, true}, Case{20, true}, Case{21, true}, Case{1, false}, Case{16, false},
                       Case{0, false}}) {
    const std::vector<V> au = {{0x40, 0x01, 0x0C},                                  // VPS
                               {static_cast<uint8_t>(c.type << 1), 0x01, 0xAF}};  // the slice
    Sample s;
    ASSERT_TRUE(s.FillH265(500, Views(au)));
    EXPECT_EQ(s.IsNonSyncSample, !c.sync) << int{c.type};
    EXPECT_EQ(s.PTSOffset, 500);
    EXPECT_EQ(Bytes(s.Payload), (V{0, 0, 0, 3, 0x40, 0x01, 0x0C, 0, 0, 0, 3, static_cast<uint8_t>(c.type << 1), 0x01,
                                   0xAF}));
    auto nalus = s.GetH265();
    ASSERT_TRUE(nalus);
    EXPECT_EQ(nalus->size(), 2u);
  }
}

TEST(Sample, FillAV1) {
  const std::vector<V> key = {
      {0x08, 0x00, 0x00},  // sequence header, without size field
      {0x32, 0x01, 0xAA},  // frame, with its size field (1 byte)
  };
  Sample s;
  s.PTSOffset = 77;
  ASSERT_TRUE(s.FillAV1(Views(key)));
  EXPECT_EQ(Bytes(s.Payload), (V{0x0A, 0x02, 0x00, 0x00,  // sequence header, size 2
                                 0x32, 0x01, 0xAA}));     // frame, unchanged
  EXPECT_FALSE(s.IsNonSyncSample);
  EXPECT_EQ(s.PTSOffset, 77);  // not touched

  auto obus = s.GetAV1();
  ASSERT_TRUE(obus);
  EXPECT_EQ(*obus, (std::vector<common::Bytes>{{0x08, 0x00, 0x00}, {0x30, 0xAA}}));

  const std::vector<V> delta = {{0x30, 0xBB}};
  ASSERT_TRUE(s.FillAV1(Views(delta)));
  EXPECT_TRUE(s.IsNonSyncSample);
  EXPECT_EQ(Bytes(s.Payload), (V{0x32, 0x01, 0xBB}));

  // An OBU whose header does not read fails and leaves the sample as it was.
  const std::vector<V> bad = {{0x08, 0x00}, {0x80, 0x00}};  // forbidden bit set
  EXPECT_FALSE(s.FillAV1(Views(bad)));
  EXPECT_EQ(Bytes(s.Payload), (V{0x32, 0x01, 0xBB}));
  EXPECT_TRUE(s.IsNonSyncSample);
}

TEST(Sample, GetErrors) {
  Sample s;
  s.Payload = common::SharedBytes(V{0, 0, 0, 9, 0x65});  // length beyond the payload
  EXPECT_EQ(s.GetH264().error().Message(), "invalid length");
  EXPECT_EQ(s.GetH265().error().Message(), "invalid length");
  s.Payload = common::SharedBytes(V{0x30, 0xAA});  // OBU without size field
  EXPECT_EQ(s.GetAV1().error().Message(), "OBU size not present");
}

}  // namespace
}  // namespace pelkora::fmp4
