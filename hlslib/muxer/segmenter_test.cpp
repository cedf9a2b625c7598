// The segmenter on its own: the plans it gives for runs of units, without a
// muxer to carry them out.
#include <gtest/gtest.h>

#include <vector>

#include "hlslib/muxer/internal.hpp"
#include "hlslib/muxer/test_util.hpp"

namespace sundrel {
namespace {

using std::chrono::milliseconds;
using Kind = MuxerCutKind;

// One step as the tests compare it: the cuts around it (with the DTS of a
// cut, 0 for none) and whether it writes.
struct StepView {
  Kind Before = Kind::None;
  Duration BeforeDTS{0};
  bool Writes = false;
  Kind After = Kind::None;
  Duration AfterDTS{0};

  friend bool operator==(const StepView&, const StepView&) = default;
};

std::ostream& operator<<(std::ostream& os, const StepView& s) {
  return os << "{" << static_cast<int>(s.Before) << "@" << s.BeforeDTS.count() << " " << s.Writes << " "
            << static_cast<int>(s.After) << "@" << s.AfterDTS.count() << "}";
}

std::vector<StepView> StepsOf(const MuxerPlan& plan) {
  EXPECT_TRUE(plan.Status);
  std::vector<StepView> out;
  for (const auto& s : plan.Steps) {
    out.push_back({s.Before.Kind, s.Before.Kind == Kind::None ? Duration(0) : s.Before.DTS,
                   !std::holds_alternative<std::monostate>(s.Write), s.After.Kind,
                   s.After.Kind == Kind::None ? Duration(0) : s.After.DTS});
  }
  return out;
}

struct H264Unit {
  int64_t ms;
  bool idr;
};

std::vector<StepView> WriteH264(MuxerSegmenter& seg, MuxerTrack& t, H264Unit u) {
  const common::Bytes sps = testing::H264SPS(), pps = testing::H264PPS();
  const common::Bytes slice = testing::H264Slice(u.idr, 0);
  std::vector<common::ByteView> au = {slice};
  if (u.idr) au = {sps, pps, slice};
  const int64_t ts = u.ms * 90;
  return StepsOf(seg.WriteH264(t, testing::At(u.ms), ts, ts, au));
}

MuxerTrack LeadingH264(const std::shared_ptr<Track>& track) {
  MuxerTrack t;
  t.Track = track;
  t.IsLeading = true;
  return t;
}

// MPEG-TS cuts before the unit: the first segment at the first IDR, then a
// new segment at the first IDR at least the minimum duration after the
// segment's start.
TEST(MuxerSegmenter, MPEGTSCutsBeforeKeyFrames) {
  MuxerSegmenter seg;
  seg.Variant = MuxerVariant::MPEGTS;
  seg.SegmentMinDuration = std::chrono::seconds(1);
  auto track = testing::H264Track();
  MuxerTrack t = LeadingH264(track);

  const StepView write{Kind::None, Duration(0), true, Kind::None, Duration(0)};
  const struct {
    H264Unit unit;
    std::vector<StepView> want;
  } cases[] = {
      {{0, false}, {}},  // before the first random access: nothing
      {{0, true}, {{Kind::FirstSegment, milliseconds(0), true, Kind::None, Duration(0)}}},
      {{500, false}, {write}},
      {{800, true}, {write}},    // 0.8 s into the segment: too early
      {{1200, false}, {write}},  // not a key frame
      {{1600, true}, {{Kind::Segments, milliseconds(1600), true, Kind::None, Duration(0)}}},
      {{2400, true}, {write}},  // 0.8 s after the new segment's start
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unit.ms);
    EXPECT_EQ(WriteH264(seg, t, c.unit), c.want);
  }
}

// fMP4 holds one sample back: a unit writes the one before it, the first
// segment begins before that write and a rotation decided by the new unit's
// DTS comes after it. DTS carry the 10 s shift of fMP4.
TEST(MuxerSegmenter, FMP4CutsAroundTheHeldSample) {
  MuxerSegmenter seg;
  seg.Variant = MuxerVariant::FMP4;
  seg.SegmentMinDuration = std::chrono::seconds(1);
  auto track = testing::H264Track();
  MuxerTrack t = LeadingH264(track);
  const Duration shift = std::chrono::seconds(kFMP4StartDTSSeconds);

  EXPECT_EQ(WriteH264(seg, t, {0, true}), std::vector<StepView>{});
  EXPECT_EQ(WriteH264(seg, t, {500, false}),
            (std::vector<StepView>{{Kind::FirstSegment, shift, true, Kind::None, Duration(0)}}));
  EXPECT_EQ(WriteH264(seg, t, {1000, true}),
            (std::vector<StepView>{{Kind::None, Duration(0), true, Kind::Segments, shift + milliseconds(1000)}}));
  EXPECT_EQ(WriteH264(seg, t, {1500, true}),
            (std::vector<StepView>{{Kind::None, Duration(0), true, Kind::None, Duration(0)}}));
}

// Low latency: parts end once the part in progress reaches the part
// duration (here 200 ms, which 100 ms samples fill); a track that does not
// lead writes nothing before the leader began the first segment.
TEST(MuxerSegmenter, LowLatencyPartsAndFollowers) {
  MuxerSegmenter seg;
  seg.Variant = MuxerVariant::LowLatency;
  seg.SegmentMinDuration = std::chrono::seconds(1);
  seg.PartMinDuration = milliseconds(200);
  auto video = testing::H264Track();
  MuxerTrack t = LeadingH264(video);
  auto audio = testing::AACTrack();
  MuxerTrack a;
  a.Track = audio;
  const Duration shift = std::chrono::seconds(kFMP4StartDTSSeconds);

  const common::Bytes frame(20, 0x21);
  const common::ByteView au = frame;
  auto write_audio = [&](int64_t pts) { return StepsOf(seg.WriteMPEG4Audio(a, testing::At(0), pts, {&au, 1})); };
  EXPECT_TRUE(write_audio(0).empty());
  EXPECT_TRUE(write_audio(1024).empty());  // its first sample is dropped: no segment yet

  EXPECT_EQ(WriteH264(seg, t, {0, true}), std::vector<StepView>{});
  EXPECT_EQ(WriteH264(seg, t, {100, false}),
            (std::vector<StepView>{{Kind::FirstSegment, shift, true, Kind::None, Duration(0)}}));
  EXPECT_EQ(WriteH264(seg, t, {200, false}),
            (std::vector<StepView>{{Kind::None, Duration(0), true, Kind::Parts, shift + milliseconds(200)}}));
  EXPECT_EQ(WriteH264(seg, t, {300, false}),
            (std::vector<StepView>{{Kind::None, Duration(0), true, Kind::None, Duration(0)}}));

  // Once the segment began, the follower's held sample is written.
  EXPECT_EQ(write_audio(2048), (std::vector<StepView>{{Kind::None, Duration(0), true, Kind::None, Duration(0)}}));
}

}  // namespace
}  // namespace sundrel
