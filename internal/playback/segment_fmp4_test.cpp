#include "internal/playback/segment_fmp4.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "internal/playback/muxer.hpp"
#include "internal/playback/test_util.hpp"
#include "medialib/formats/pmp4/presentation.hpp"

namespace velm::playback {
namespace {

using common::testing::ErrorOf;
using namespace testing;
using namespace std::chrono;

std::shared_ptr<SegmentFile> Mem(common::Bytes b) { return SegmentFile::FromBytes(common::SharedBytes(std::move(b))); }

// Two fragments of video (1 s each) and audio.
SegmentSpec TwoParts(int64_t durationMs) {
  SegmentSpec s;
  s.tracks = {VideoTrack(1), AudioTrack(2)};
  s.durationMs = durationMs;
  s.parts = {{Samples(1, 0, 30, 3000, 30), Samples(2, 0, 47, 1024)}, {Samples(1, 90000, 30, 3000, 30, 30), Samples(2, 48128, 46, 1024)}};
  return s;
}

TEST(SegmentFMP4, HeaderAndDuration) {
  const common::Bytes good = BuildSegment(TwoParts(2000));
  common::Bytes recording = BuildSegment(TwoParts(0));
  common::Bytes cut = recording;
  cut.resize(cut.size() - 5);  // the last mdat cut short
  common::Bytes noParts = BuildSegment(SegmentSpec{});
  common::Bytes huge = good;
  const size_t moov = size_t{huge[3]};  // ftyp is small
  huge[moov] = 0x7F;                    // moov size near 2 GiB
  common::Bytes notMP4(64, 0);
  common::Bytes noMoov = good;
  std::copy_n("free", 4, noMoov.begin() + static_cast<long>(moov) + 4);

  struct Case {
    const char* name;
    common::Bytes file;
    int64_t wantNs;
    std::string err;
  };
  // The audio of the second part ends at (48128 + 46 * 1024) / 48000 s.
  const int64_t audioEnd2 = (48128 + 46 * 1024) * int64_t{1'000'000'000} / 48000;
  const Case cases[] = {
      {"closed segment", good, 2'000'000'000, ""},
      {"interrupted: the last fragment's latest end", recording, std::max<int64_t>(2'000'000'000, audioEnd2), ""},
      {"last fragment cut short: the one before", cut, 47 * 1024 * int64_t{1'000'000'000} / 48000, ""},
      {"no fragment", noParts, 0, "no moof boxes found"},
      {"huge box size", huge, 0, "box exceeds the file"},
      {"not MP4", notMP4, 0, "ftyp box not found"},
      {"no moov", noMoov, 0, "moov box not found"},
  };
  for (const auto& c : cases) {
    auto f = Mem(c.file);
    auto h = segmentFMP4ReadHeader(*f);
    common::Result<Duration> d = h ? common::Result<Duration>(h->duration) : common::Fail(h.error());
    if (h && h->duration == Duration(0)) d = segmentFMP4ReadDurationFromParts(*f, *h->init);
    EXPECT_EQ(d ? "" : d.error().String(), c.err) << c.name;
    if (d) {
      EXPECT_EQ(d->count(), c.wantNs) << c.name;
      EXPECT_EQ(h->init->Tracks.size(), 2u) << c.name;
    }
  }
}

TEST(SegmentFMP4, CanBeConcatenated) {
  const auto t0 = system_clock::time_point(seconds(1'700'000'000));
  const std::array<uint8_t, 16> runA{1}, runB{2};
  auto init = [](std::optional<std::array<uint8_t, 16>> run, uint64_t number,
                 std::vector<fmp4::InitTrack> tracks = {VideoTrack()}) {
    auto box = std::make_shared<recordstore::Rlxi>();
    fmp4::Init i;
    i.Tracks = std::move(tracks);
    if (run) {
      box->StreamID = *run;
      box->SegmentNumber = number;
      i.UserData.push_back(box);
    }
    return i;
  };
  struct Case {
    const char* name;
    fmp4::Init prev, cur;
    milliseconds gap;
    bool want;
  };
  const Case cases[] = {
      {"no boxes, 1 s apart", init({}, 0), init({}, 0), 1000ms, true},
      {"no boxes, 1 s before", init({}, 0), init({}, 0), -1000ms, true},
      {"no boxes, 1.001 s apart", init({}, 0), init({}, 0), 1001ms, false},
      {"no boxes, other tracks", init({}, 0), init({}, 0, {VideoTrack(), AudioTrack()}), 0ms, false},
      {"one run, next number, minutes and tracks apart", init(runA, 4), init(runA, 5, {AudioTrack(1)}),
       minutes(5), true},
      {"one run, a number skipped", init(runA, 4), init(runA, 6), 0ms, false},
      {"two runs", init(runA, 4), init(runB, 5), 0ms, false},
      {"a box on one side only", init(runA, 4), init({}, 0), 0ms, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(segmentFMP4CanBeConcatenated(c.prev, t0, c.cur, t0 + c.gap), c.want) << c.name;
  }
}

// What a muxer was given, and what the fMP4 muxer wrote.
TEST(SegmentFMP4, MuxPartsFMP4) {
  // Key frames every 10 samples (1/3 s) at 90 kHz, 30 samples per fragment.
  SegmentSpec s;
  s.durationMs = 2000;
  s.parts = {{Samples(1, 0, 30, 3000, 10)}, {Samples(1, 90000, 30, 3000, 10, 30)}};
  const common::Bytes seg = BuildSegment(s);

  struct Case {
    const char* name;
    nanoseconds offset, duration;
    uint64_t base;           // of the output's first fragment
    std::vector<int> first;  // payload indexes of its first samples
    size_t count;            // samples written in all
    int64_t elapsedMs;
  };
  const Case cases[] = {
      // The start falls on sample 15 (0.5 s): the samples since the key
      // frame 10 open the output, which begins at it.
      {"start between key frames", -500ms, 1000ms, 0, {10, 11, 12, 13, 14, 15}, 5 + 30, 1500},
      // Starting on key frame 10: nothing before it.
      {"start on a key frame", -333ms - microseconds(333) - nanoseconds(334), 1000ms, 0, {10}, 30, 1333},
      // A range ending inside the second fragment stops before sample 45.
      {"end mid-fragment", 0ms, 1500ms, 0, {0}, 45, 1500},
      // The segment begins 2 s after the start of the output.
      {"late segment", 2000ms, 5000ms, 180000, {0}, 60, 2000},
  };
  for (const auto& c : cases) {
    common::BytesWriter out;
    MuxerFMP4 m(&out);
    fmp4::Init init;
    init.Tracks = s.tracks;
    m.writeInit(init);
    auto f = Mem(seg);
    auto elapsed = segmentFMP4MuxParts(*f, c.offset, c.duration, s.tracks, m);
    ASSERT_TRUE(elapsed) << c.name << " " << elapsed.error().String();
    EXPECT_EQ(duration_cast<milliseconds>(*elapsed).count(), c.elapsedMs) << c.name;
    ASSERT_TRUE(m.flush()) << c.name;

    fmp4::Parts parts;
    ASSERT_TRUE(parts.Unmarshal(common::SharedBytes(std::move(out.Buffer)))) << c.name;
    ASSERT_FALSE(parts.empty()) << c.name;
    EXPECT_EQ(parts[0].SequenceNumber, 0u) << c.name;
    EXPECT_EQ(parts[0].Tracks[0].BaseTime, c.base) << c.name;
    const auto& first = parts[0].Tracks[0].Samples;
    for (size_t k = 0; k < c.first.size(); ++k) {
      EXPECT_EQ(first[k].Payload[2], c.first[k]) << c.name << " sample " << k;
      EXPECT_EQ(first[k].Duration, 3000u) << c.name << " sample " << k;
    }
    size_t count = 0;
    uint64_t end = 0;
    for (const auto& p : parts) {
      for (const auto& t : p.Tracks) {
        count += t.Samples.size();
        uint64_t e = t.BaseTime;
        for (const auto& smp : t.Samples) e += smp.Duration;
        end = std::max(end, e);
      }
    }
    EXPECT_EQ(count, c.count) << c.name;
    // The last sample ends where the first one not written begins.
    EXPECT_EQ(end, c.base + c.count * 3000) << c.name;
  }
}

TEST(SegmentFMP4, MuxPartsMP4KeepsCompositionOffsets) {
  // B-frames: every sample, key frames included, presented after its decode
  // time.
  const std::vector<int32_t> offsets = {6000, 15000, 3000, 3000, 9000};
  SegmentSpec s;
  s.durationMs = 1000;
  s.parts = {{Samples(1, 0, 30, 3000, 5, 0, offsets)}};
  auto f = Mem(BuildSegment(s));
  common::BytesWriter out;
  MuxerMP4 m(&out);
  fmp4::Init init;
  init.Tracks = s.tracks;
  m.writeInit(init);
  ASSERT_TRUE(segmentFMP4MuxParts(*f, -200ms, 10s, s.tracks, m));
  ASSERT_TRUE(m.flush());

  pelkora::mp4::BytesReader src(out.Buffer);
  pelkora::pmp4::Presentation p;
  ASSERT_TRUE(p.Unmarshal(src));
  ASSERT_EQ(p.Tracks.size(), 1u);
  const auto& samples = p.Tracks[0].Samples;
  // From the key frame before 0.2 s (sample 5) on; the pre-roll is the
  // track's negative time offset.
  ASSERT_EQ(samples.size(), 25u);
  EXPECT_EQ(p.Tracks[0].TimeOffset, -3000);
  for (size_t k = 0; k < samples.size(); ++k) {
    EXPECT_EQ(samples[k].PTSOffset, offsets[(k + 5) % offsets.size()]) << k;
    EXPECT_EQ(samples[k].IsNonSyncSample, k % 5 != 0) << k;
  }
  auto payload = samples[0].GetPayload();
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)[2], 5);
}

TEST(SegmentFMP4, MuxPartsOfACutRecording) {
  // The recorder was killed while writing the second fragment's media: the
  // first fragment plays, without error.
  SegmentSpec s;
  s.parts = {{Samples(1, 0, 30)}, {Samples(1, 90000, 30, 3000, 1, 30)}};
  common::Bytes seg = BuildSegment(s);
  seg.resize(seg.size() - 10);
  auto f = Mem(seg);
  common::BytesWriter out;
  MuxerMP4 m(&out);
  fmp4::Init init;
  init.Tracks = s.tracks;
  m.writeInit(init);
  auto elapsed = segmentFMP4MuxParts(*f, 0ms, 10s, s.tracks, m);
  ASSERT_TRUE(elapsed) << elapsed.error().String();
  EXPECT_EQ(*elapsed, 1s);
  ASSERT_TRUE(m.flush());
  pelkora::mp4::BytesReader src(out.Buffer);
  pelkora::pmp4::Presentation p;
  ASSERT_TRUE(p.Unmarshal(src));
  EXPECT_EQ(p.Tracks[0].Samples.size(), 30u);
}

TEST(SegmentFMP4, MuxPartsFailures) {
  SegmentSpec s;
  s.tracks = {VideoTrack(1), AudioTrack(2)};
  s.durationMs = 1000;
  s.parts = {{Samples(1, 0, 30), Samples(2, 0, 10, 1024)}};
  const common::Bytes seg = BuildSegment(s);
  common::BytesWriter out;
  MuxerFMP4 m(&out);
  auto f = Mem(seg);
  const std::vector<fmp4::InitTrack> videoOnly = {VideoTrack(1)};
  EXPECT_EQ(ErrorOf(segmentFMP4MuxParts(*f, 0ms, 10s, videoOnly, m)), "invalid track ID: 2");
  // Nothing written at all.
  MuxerFMP4 empty(&out);
  EXPECT_EQ(ErrorOf(empty.flush()), "no recording segments found");
}

}  // namespace
}  // namespace velm::playback
