#include "medialib/codecs/h264/dts_extractor.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"
#include "medialib/bits/bit_writer_test_util.hpp"
#include "medialib/bits/bits.hpp"

namespace pelkora::h264 {
namespace {

using bits::testing::BitWriter;
using Unit = std::vector<uint8_t>;

// A 320x240 Main-profile SPS with log2_max_frame_num 4.
Unit MakeSPS(uint32_t poc_type, uint32_t log2_max_poc_lsb_minus4 = 4, bool frame_mbs_only = true) {
  BitWriter b;
  b.U(77, 8).U(0, 8).U(30, 8).UE(0);  // profile_idc, constraint flags, level_idc, seq_parameter_set_id
  b.UE(0);                            // log2_max_frame_num_minus4
  b.UE(poc_type);
  if (poc_type == 0) b.UE(log2_max_poc_lsb_minus4);
  if (poc_type == 1) b.Flag(false).SE(0).SE(0).UE(0);
  b.UE(2).Flag(false);                              // max_num_ref_frames, gaps
  b.UE(19).UE(frame_mbs_only ? 14 : 7);             // 20x15 macroblocks
  b.Flag(frame_mbs_only);
  if (!frame_mbs_only) b.Flag(true);                // mb_adaptive_frame_field_flag
  b.Flag(true).Flag(false).Flag(false);             // direct_8x8_inference, no cropping, no VUI
  return b.NALU(0x67);
}

// A slice whose header carries this pic_order_cnt_lsb (H.264 7.3.3).
Unit MakeSlice(bool idr, uint32_t poc, uint32_t log2_max_poc_lsb = 8) {
  BitWriter b;
  b.UE(0);             // first_mb_in_slice
  b.UE(idr ? 7 : 5);   // slice_type
  b.UE(0);             // pic_parameter_set_id
  b.U(0, 4);           // frame_num
  if (idr) b.UE(0);    // idr_pic_id
  b.U(poc, static_cast<int>(log2_max_poc_lsb));
  b.U(0x5A5A, 16);     // the rest of the slice
  return b.NALU(idr ? 0x65 : 0x41);
}

// SEI holding a recovery point with recovery_frame_cnt 0.
const Unit kRecoverySEI = {0x06, 0x06, 0x01, 0x84, 0x80};
const Unit kPPS = {0x68, 0xCE, 0x3C, 0x80};
const Unit kAUD = {0x09, 0xF0};

NALUs AU(const std::vector<const Unit*>& units) {
  NALUs au;
  for (const Unit* u : units) au.emplace_back(*u);
  return au;
}

using common::testing::ErrorOf;

struct Frame {
  bool idr;
  uint32_t poc;
  int64_t pts;
  int64_t dts;  // expected
};

// Feeds frames to an extractor (the SPS with the first) and checks each DTS.
void ExpectDTS(DTSExtractor& e, const Unit& sps, const std::vector<Frame>& frames, uint32_t log2_max_poc_lsb = 8) {
  for (size_t i = 0; i < frames.size(); ++i) {
    const Frame& f = frames[i];
    const Unit slice = MakeSlice(f.idr, f.poc, log2_max_poc_lsb);
    auto dts = i == 0 ? e.Extract(AU({&kAUD, &sps, &kPPS, &slice}), f.pts) : e.Extract(AU({&kAUD, &slice}), f.pts);
    ASSERT_EQ(ErrorOf(dts), "") << "frame " << i;
    EXPECT_EQ(*dts, f.dts) << "frame " << i;
  }
}

TEST(DTSExtractor, WithoutBFrames) {
  DTSExtractor e;
  e.Initialize();
  ExpectDTS(e, MakeSPS(0),
            {{true, 0, 0, 0}, {false, 2, 3000, 3000}, {false, 4, 6000, 6000}, {false, 6, 9000, 9000}});
}

// I P B P B P B with POC step 2 and one frame of reordering.
TEST(DTSExtractor, WithBFrames) {
  DTSExtractor e;
  e.Initialize();
  ExpectDTS(e, MakeSPS(0),
            {
                {true, 0, 6000, 6000},
                {false, 4, 12000, 9000},
                {false, 2, 9000, 9090},  // paused: above its PTS and accepted
                {false, 8, 18000, 12060},
                {false, 6, 15000, 15000},
                {false, 12, 24000, 18000},
                {false, 10, 21000, 21000},
            });
}

// x264's b-pyramid: I P B b B with POC 0, 8, 4, 2, 6: two frames of
// reordering, learnt on the way.
TEST(DTSExtractor, BPyramid) {
  DTSExtractor e;
  e.Initialize();
  const int64_t t = 3000;
  ExpectDTS(e, MakeSPS(0),
            {
                {true, 0, 10 * t, 10 * t},
                {false, 8, 14 * t, 10 * t + 90},  // a depth of 2 learnt: two paused units
                {false, 4, 12 * t, 10 * t + 180},
                {false, 2, 11 * t, 11 * t},
                {false, 6, 13 * t, 12 * t},
                {false, 16, 18 * t, 13 * t},
                {false, 12, 16 * t, 14 * t},
                {false, 10, 15 * t, 15 * t},
                {false, 14, 17 * t, 16 * t},
                {false, 24, 22 * t, 17 * t},
            });
}

// POC stepping by 1 (odd values): learnt from the first odd POC.
TEST(DTSExtractor, POCStepOne) {
  DTSExtractor e;
  e.Initialize();
  ExpectDTS(e, MakeSPS(0),
            {{true, 0, 0, 0}, {false, 1, 3000, 3000}, {false, 2, 6000, 6000}, {false, 3, 9000, 9000}});
}

// pic_order_cnt_lsb wraps from 14 to 0 (4 bits): still no reordering.
TEST(DTSExtractor, POCWrapAround) {
  DTSExtractor e;
  e.Initialize();
  std::vector<Frame> frames;
  for (uint32_t i = 0; i < 20; ++i) {
    const int64_t pts = 3000 * int64_t{i};
    frames.push_back({i == 0, (2 * i) % 16, pts, pts});
  }
  ExpectDTS(e, MakeSPS(0, 0), frames, 4);
}

// A PPS with or without bottom_field_pic_order_in_frame_present_flag.
Unit MakePPS(bool bottom_poc) {
  BitWriter b;
  b.UE(0).UE(0).Flag(false).Flag(bottom_poc);  // ids, CAVLC, the flag
  b.UE(0).UE(0).UE(0).Flag(false).U(0, 2);     // slice groups, ref idx, weighted prediction
  b.SE(0).SE(0).SE(0).Flag(true).Flag(false).Flag(false);
  return b.NALU(0x68);
}

// A picture of an interlaced stream (the SPS of MakeSPS(0, 4, false)): a
// frame (with delta_pic_order_cnt_bottom when the PPS says so), or one field.
struct Picture {
  enum Kind { kFrame, kTop, kBottom };
  bool idr;
  uint32_t frame_num;
  Kind kind;
  uint32_t poc;        // pic_order_cnt_lsb
  int32_t delta = 0;   // delta_pic_order_cnt_bottom of a frame
  int64_t pts;
  int64_t dts;         // expected
};

Unit MakeInterlacedSlice(const Picture& p, bool pps_bottom_poc) {
  BitWriter b;
  b.UE(0).UE(p.idr ? 7 : 5).UE(0);  // first_mb_in_slice, slice_type, pic_parameter_set_id
  b.U(p.frame_num, 4);
  b.Flag(p.kind != Picture::kFrame);  // field_pic_flag
  if (p.kind != Picture::kFrame) b.Flag(p.kind == Picture::kBottom);
  if (p.idr) b.UE(0);
  b.U(p.poc, 8);
  if (pps_bottom_poc && p.kind == Picture::kFrame) b.SE(p.delta);
  b.U(0x5A5A, 16);
  return b.NALU(p.idr ? 0x65 : 0x41);
}

void ExpectInterlacedDTS(bool pps_bottom_poc, const std::vector<Picture>& pictures) {
  DTSExtractor e;
  e.Initialize();
  const Unit sps = MakeSPS(0, 4, false);
  const Unit pps = MakePPS(pps_bottom_poc);
  for (size_t i = 0; i < pictures.size(); ++i) {
    const Unit slice = MakeInterlacedSlice(pictures[i], pps_bottom_poc);
    auto dts = i == 0 ? e.Extract(AU({&kAUD, &sps, &pps, &slice}), pictures[i].pts)
                      : e.Extract(AU({&kAUD, &slice}), pictures[i].pts);
    ASSERT_EQ(ErrorOf(dts), "") << "picture " << i;
    EXPECT_EQ(*dts, pictures[i].dts) << "picture " << i;
  }
}

// Interlaced frame pictures (field_pic_flag 0, as x264 writes them) are
// timed by the lower POC of their two fields, as progressive frames are:
// the I P B P B stream of WithBFrames, top field first (pic_order_cnt_lsb
// the frame's POC, the bottom field one later) and bottom field first
// (pic_order_cnt_lsb one above the frame's POC, the bottom field one
// below).
TEST(DTSExtractor, InterlacedFramesWithBFrames) {
  const std::vector<std::pair<uint32_t, int64_t>> frames = {
      {0, 6000}, {4, 12000}, {2, 9000}, {8, 18000}, {6, 15000}, {12, 24000}, {10, 21000}};
  const std::vector<int64_t> want = {6000, 9000, 9090, 12060, 15000, 18000, 21000};
  for (const bool top_first : {true, false}) {
    SCOPED_TRACE(top_first ? "top field first" : "bottom field first");
    std::vector<Picture> pictures;
    for (size_t i = 0; i < frames.size(); ++i) {
      const auto [poc, pts] = frames[i];
      pictures.push_back({i == 0, static_cast<uint32_t>(i), Picture::kFrame, top_first ? poc : poc + 1,
                          top_first ? 1 : -1, pts, want[i]});
    }
    ExpectInterlacedDTS(true, pictures);
  }
}

// Without B-frames an interlaced stream keeps DTS = PTS.
TEST(DTSExtractor, InterlacedFramesWithoutBFrames) {
  std::vector<Picture> pictures;
  for (uint32_t i = 0; i < 6; ++i) {
    pictures.push_back({i == 0, i, Picture::kFrame, 2 * i + 1, -1, 3000 * int64_t{i}, 3000 * int64_t{i}});
  }
  ExpectInterlacedDTS(true, pictures);
}

// Field pictures: each field is an access unit of its own, and the two
// fields of a frame are timed as its halves: the first gets the frame's
// DTS, the second (the other parity, the same frame_num) the same DTS. The
// I field is followed by a P field of the same frame; B fields carry the
// frame_num of the next reference frame. The frame's POC is the even one
// of its pair, whichever field comes first.
TEST(DTSExtractor, FieldPictures) {
  using P = Picture;
  ExpectInterlacedDTS(false, {
                                 {true, 0, P::kTop, 0, 0, 6000, 6000},
                                 {false, 0, P::kBottom, 1, 0, 7500, 6000},
                                 {false, 1, P::kTop, 4, 0, 12000, 9000},
                                 {false, 1, P::kBottom, 5, 0, 13500, 9000},
                                 {false, 2, P::kTop, 2, 0, 9000, 9090},  // paused
                                 {false, 2, P::kBottom, 3, 0, 10500, 9090},
                                 {false, 2, P::kTop, 8, 0, 18000, 12060},
                                 {false, 2, P::kBottom, 9, 0, 19500, 12060},
                                 {false, 3, P::kTop, 6, 0, 15000, 15000},
                                 {false, 3, P::kBottom, 7, 0, 16500, 15000},
                             });
  // Top field first with the higher POC of the pair (as x264 numbers the
  // fields of its frames).
  ExpectInterlacedDTS(false, {
                                 {true, 0, P::kTop, 1, 0, 6000, 6000},
                                 {false, 0, P::kBottom, 0, 0, 7500, 6000},
                                 {false, 1, P::kTop, 5, 0, 12000, 9000},
                                 {false, 1, P::kBottom, 4, 0, 13500, 9000},
                                 {false, 2, P::kTop, 3, 0, 9000, 9090},
                                 {false, 2, P::kBottom, 2, 0, 10500, 9090},
                                 {false, 2, P::kTop, 9, 0, 18000, 12060},
                                 {false, 2, P::kBottom, 8, 0, 19500, 12060},
                             });
  // Bottom field first.
  ExpectInterlacedDTS(false, {
                                 {true, 0, P::kBottom, 0, 0, 0, 0},
                                 {false, 0, P::kTop, 1, 0, 1500, 0},
                                 {false, 1, P::kBottom, 2, 0, 3000, 3000},
                                 {false, 1, P::kTop, 3, 0, 4500, 3000},
                                 {false, 2, P::kBottom, 4, 0, 6000, 6000},
                                 {false, 2, P::kTop, 5, 0, 7500, 6000},
                             });
}

// Field-coded streams and pic_order_cnt_type 2 give DTS = PTS from the first
// access unit on, random access or not (field-coded streams until their
// first random access).
TEST(DTSExtractor, DTSEqualsPTS) {
  for (const Unit& sps : {MakeSPS(2), MakeSPS(0, 4, false)}) {
    DTSExtractor e;
    e.Initialize();
    const Unit slice = MakeSlice(false, 0);
    EXPECT_EQ(*e.Extract(AU({&sps, &kPPS, &slice}), 3000), 3000);
    EXPECT_EQ(*e.Extract(AU({&slice}), 6000), 6000);
    EXPECT_EQ(ErrorOf(e.Extract(AU({&slice}), 5000)), "DTS is not monotonically increasing, was 6000, now is 5000");
  }
}

TEST(DTSExtractor, RecoveryPointStartsDecoding) {
  DTSExtractor e;
  e.Initialize();
  const Unit sps = MakeSPS(0);
  const Unit slice0 = MakeSlice(false, 0);
  const Unit slice2 = MakeSlice(false, 2);
  const Unit slice4 = MakeSlice(false, 4);
  // A recovery point after the first slice does not count.
  EXPECT_EQ(ErrorOf(e.Extract(AU({&sps, &slice0, &kRecoverySEI}), 0)), "random access frame not received yet");
  EXPECT_EQ(*e.Extract(AU({&sps, &kRecoverySEI, &slice0}), 0), 0);
  EXPECT_EQ(*e.Extract(AU({&slice2}), 3000), 3000);
  EXPECT_EQ(*e.Extract(AU({&slice4}), 6000), 6000);
}

TEST(DTSExtractor, Errors) {
  const Unit sps = MakeSPS(0);
  const Unit idr = MakeSlice(true, 0);
  const Unit p = MakeSlice(false, 2);
  const Unit sei = {0x06, 0x05, 0x01, 0xAA, 0x80};
  {
    DTSExtractor e;
    e.Initialize();
    EXPECT_EQ(ErrorOf(e.Extract(AU({&idr}), 0)), "SPS not received yet");
    EXPECT_EQ(ErrorOf(e.Extract(AU({&sps, &kPPS, &p}), 0)), "random access frame not received yet");
    EXPECT_EQ(*e.Extract(AU({&sps, &kPPS, &idr}), 0), 0);
    EXPECT_EQ(ErrorOf(e.Extract(AU({&sei, &sps}), 3000)), "access unit doesn't contain an IDR or non-IDR NALU");
    EXPECT_EQ(*e.Extract(AU({&p}), 3000), 3000);  // still usable
  }
  {
    const Unit type1 = MakeSPS(1);
    DTSExtractor e;
    e.Initialize();
    EXPECT_EQ(ErrorOf(e.Extract(AU({&type1, &idr}), 0)), "pic_order_cnt_type = 1 is not supported yet");
  }
  {
    const Unit bad = {0x67, 0x42};
    DTSExtractor e;
    e.Initialize();
    auto r = e.Extract(AU({&bad, &idr}), 0);
    EXPECT_EQ(ErrorOf(r), "invalid SPS: not enough bits");
    EXPECT_TRUE(r.error().Is(bits::ErrNotEnoughBits));
  }
  {
    // A slice header whose POC lies beyond its first 22 bytes.
    BitWriter b;
    b.UE(0xFFFFFFFE).UE(0xFFFFFFFE).UE(0xFFFFFFFE).U(0, 4).UE(0).U(0, 8);
    const Unit long_header = b.NALU(0x65);
    DTSExtractor e;
    e.Initialize();
    EXPECT_EQ(ErrorOf(e.Extract(AU({&sps, &long_header}), 0)), "not enough bits");
  }
}

TEST(DTSExtractor, TooManyReorderedFrames) {
  DTSExtractor e;
  e.Initialize();
  const Unit sps = MakeSPS(0);
  const Unit idr = MakeSlice(true, 0);
  ASSERT_TRUE(e.Extract(AU({&sps, &idr}), 0));
  // Expected POC 2; POC 26 is 12 frames ahead: a depth of 11.
  const Unit far = MakeSlice(false, 26);
  EXPECT_EQ(ErrorOf(e.Extract(AU({&far}), 36000)), "too many reordered frames (11)");
  // The depth stayed 0: the next frame in order gets DTS = PTS.
  const Unit next = MakeSlice(false, 4);
  EXPECT_EQ(*e.Extract(AU({&next}), 9000), 9000);
}

TEST(DTSExtractor, TimestampsGoingBack) {
  const Unit sps = MakeSPS(0);
  const Unit idr = MakeSlice(true, 0);
  const Unit p4 = MakeSlice(false, 4);
  const Unit b2 = MakeSlice(false, 2);
  const Unit p8 = MakeSlice(false, 8);
  const Unit b6 = MakeSlice(false, 6);
  DTSExtractor e;
  e.Initialize();
  ASSERT_EQ(*e.Extract(AU({&sps, &idr}), 6000), 6000);
  ASSERT_EQ(*e.Extract(AU({&p4}), 12000), 9000);
  ASSERT_EQ(*e.Extract(AU({&b2}), 9000), 9090);
  // Frames held back: the DTS lies between the last DTS and a PTS that went
  // back before it.
  EXPECT_EQ(ErrorOf(e.Extract(AU({&p8}), 3000)), "DTS is greater than PTS");
  // No frame held back: DTS = PTS, below the last DTS.
  EXPECT_EQ(ErrorOf(e.Extract(AU({&b6}), 5000)), "DTS is not monotonically increasing, was 9090, now is 5000");
}

// A new SPS restarts the learning; the DTS sequence goes on.
TEST(DTSExtractor, SPSChange) {
  DTSExtractor e;
  e.Initialize();
  ExpectDTS(e, MakeSPS(0), {{true, 0, 6000, 6000}, {false, 4, 12000, 9000}, {false, 2, 9000, 9090}});
  const Unit sps = MakeSPS(0, 5);  // log2_max_pic_order_cnt_lsb 9
  const Unit idr = MakeSlice(true, 0, 9);
  const Unit p = MakeSlice(false, 2, 9);
  EXPECT_EQ(*e.Extract(AU({&sps, &idr}), 15000), 15000);
  EXPECT_EQ(*e.Extract(AU({&p}), 18000), 18000);
  // The same SPS again changes nothing.
  const Unit p2 = MakeSlice(false, 4, 9);
  EXPECT_EQ(*e.Extract(AU({&sps, &p2}), 21000), 21000);
}

// Hostile field widths in the SPS reach the slice reader without harm.
TEST(DTSExtractor, HugePOCWidth) {
  DTSExtractor e;
  e.Initialize();
  const Unit sps = MakeSPS(0, 40);  // 44 bits of pic_order_cnt_lsb
  BitWriter b;
  b.UE(0).UE(7).UE(0).U(0, 4).UE(0).U(0, 12).U(6, 32).U(0, 8);
  const Unit idr = b.NALU(0x65);
  EXPECT_EQ(*e.Extract(AU({&sps, &idr}), 1000), 1000);
  const Unit wide = MakeSPS(0, 0xFFFFFFF0);
  EXPECT_EQ(ErrorOf(e.Extract(AU({&wide, &idr}), 2000)), "not enough bits");
}

}  // namespace
}  // namespace pelkora::h264
