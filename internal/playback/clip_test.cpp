#include "internal/playback/clip.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/encoding.hpp"
#include "common/test_util.hpp"
#include "internal/playback/parse.hpp"
#include "internal/playback/test_util.hpp"
#include "internal/recordstore/path.hpp"
#include "internal/recordstore/test_util.hpp"

namespace velm::playback {
namespace {

using common::testing::ErrorOf;
using namespace testing;
using namespace std::chrono;
using recordstore::testing::TempDir;

const TimePoint t0 = TimePoint(seconds(1'700'000'000));
const std::array<uint8_t, 16> runA{0xA}, runB{0xB}, runC{0xC};

// A folder of recordings of the path "cam".
struct Recordings {
  TempDir dir;
  conf::Path conf = [this] {
    conf::Path p = conf::Path::WithDefaults();
    p.RecordPath = dir / "%path/%Y-%m-%d_%H-%M-%S-%f%z";
    p.RecordFormat = "fmp4";
    return p;
  }();

  std::string Add(TimePoint start, const SegmentSpec& spec) {
    recordstore::Path p{common::LocalTime{start, 0}, "cam"};
    const std::string file = p.Encode(recordstore::RecordPattern(conf));
    WriteFile(file, BuildSegment(spec));
    return file;
  }
  std::vector<recordstore::Segment> All() { return *recordstore::FindSegments(conf, "cam", std::nullopt, std::nullopt); }
};

// One second of video (30 frames, a key frame every 10) of a recording run.
SegmentSpec Second(std::optional<std::array<uint8_t, 16>> run, uint64_t number, int64_t dtsNs,
                   std::vector<fmp4::InitTrack> tracks = {VideoTrack()}) {
  SegmentSpec s;
  s.tracks = std::move(tracks);
  s.streamID = run;
  s.number = number;
  s.dtsNs = dtsNs;
  s.durationMs = 1000;
  s.parts = {{Samples(1, 0, 30, 3000, 10)}};
  return s;
}

// The samples of a progressive MP4 output's first track: count and total
// duration in milliseconds.
std::pair<size_t, int64_t> MP4Track(const common::Bytes& file) {
  pelkora::mp4::BytesReader src(file);
  pelkora::pmp4::Presentation p;
  if (!p.Unmarshal(src) || p.Tracks.empty()) return {0, 0};
  int64_t d = 0;
  for (const auto& s : p.Tracks[0].Samples) d += s.Duration;
  return {p.Tracks[0].Samples.size(), d * 1000 / p.Tracks[0].TimeScale};
}

TEST(Parse, Cache) {
  detail::parsedCacheClear();
  Recordings r;
  const std::string file = r.Add(t0, Second(runA, 0, 0));
  recordstore::Segment seg{file, common::LocalTime{t0, 0}};
  auto p = parseSegment(seg);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->duration, 1s);
  // Unchanged on disk: from the cache, with the start asked for.
  seg.Start.Time += 1h;
  auto again = parseSegment(seg);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->init, p->init);
  EXPECT_EQ(again->start.Time, t0 + 1h);
  // Rewritten: read again.
  SegmentSpec longer = Second(runA, 0, 0);
  longer.durationMs = 2000;
  longer.parts.push_back({Samples(1, 90000, 30, 3000, 10)});
  WriteFile(file, BuildSegment(longer));
  auto reread = parseSegment(seg);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->duration, 2s);
  EXPECT_NE(reread->init, p->init);

  // The bound: 20,000 entries take one more, then the cache starts over.
  detail::parsedCacheClear();
  for (size_t i = 0; i < parsedCacheMaxEntries; ++i) detail::parsedCacheStore("x" + std::to_string(i), 0, 0, *p);
  ASSERT_TRUE(parseSegment(seg));
  EXPECT_EQ(detail::parsedCacheSize(), parsedCacheMaxEntries + 1);
  ASSERT_TRUE(parseSegment({r.Add(t0 + 1s, Second(runA, 1, 1'000'000'000)), {}}));
  EXPECT_EQ(detail::parsedCacheSize(), 1u);
}

TEST(Parse, ListAndJoin) {
  detail::parsedCacheClear();
  Recordings r;
  // A run of three seconds with a name 300 ms late, a second run, and a
  // segment without info box after it, 1.001 s later.
  r.Add(t0, Second(runA, 0, 0));
  r.Add(t0 + 1300ms, Second(runA, 1, 1'000'000'000));
  r.Add(t0 + 2s, Second(runA, 2, 2'000'000'000));
  r.Add(t0 + 10s, Second(runB, 0, 0));
  r.Add(t0 + 12001ms, Second({}, 0, 0));
  // A run whose first two seconds arrived in 200 ms: its later segments
  // are named early, and the run still lasts its three seconds.
  r.Add(t0 + 20s, Second(runC, 0, 0));
  r.Add(t0 + 20100ms, Second(runC, 1, 1'000'000'000));
  r.Add(t0 + 20200ms, Second(runC, 2, 2'000'000'000));
  auto list = parseAndConcatenate("fmp4", r.All());
  ASSERT_TRUE(list);
  std::vector<std::pair<int64_t, int64_t>> got;
  for (const auto& e : *list) got.emplace_back(duration_cast<milliseconds>(e.Start.Time - t0).count(), duration_cast<milliseconds>(e.Duration).count());
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, int64_t>>{{0, 3000}, {10000, 1000}, {12001, 1000}, {20000, 3000}}));

  EXPECT_EQ(ErrorOf(parseAndConcatenate("mpegts", r.All())), "MPEG-TS format is not supported yet");

  // A damaged segment fails the listing; the spans leave it out.
  WriteFile(r.All()[3].Fpath, common::Bytes(100, 0));
  EXPECT_EQ(ErrorOf(parseAndConcatenate("fmp4", r.All())), "ftyp box not found");
  auto spans = RecordedSpans(r.conf, "cam");
  ASSERT_TRUE(spans);
  ASSERT_EQ(spans->size(), 3u);
  EXPECT_EQ((*spans)[0].Duration, 3s);
  EXPECT_EQ((*spans)[1].Start.Time, t0 + 12001ms);
}

TEST(Parse, ManySegments) {
  detail::parsedCacheClear();
  Recordings r;
  const SegmentSpec s = Second({}, 0, 0);
  for (int i = 0; i < 2000; ++i) r.Add(t0 + seconds(i), s);
  auto segs = r.All();
  // One damaged file among them: the others are read.
  WriteFile(segs[1234].Fpath, common::Bytes(3, 0));
  auto parsed = parseSegments(segs);
  ASSERT_TRUE(parsed.err);
  size_t ok = 0;
  for (const auto& p : parsed.segments) ok += p ? 1 : 0;
  EXPECT_EQ(ok, 1999u);
  EXPECT_FALSE(parsed.segments[1234]);
}

TEST(Parse, CallersStamps) {
  detail::parsedCacheClear();
  Recordings r;
  r.Add(t0, Second(runA, 0, 0));
  r.Add(t0 + 1s, Second(runA, 1, 1'000'000'000));
  const auto segs = r.All();
  std::vector<SegmentStamp> stamps;
  for (const auto& s : segs) stamps.push_back(platform::Stamp(s.Fpath));
  const auto first = parseSegments(segs, stamps);
  ASSERT_FALSE(first.err);

  // The stamps decide, with no stat of its own: the same stamp is the
  // cache's answer, another one (the file changed since) reads it again,
  // and a failed stat is the error, the others still read.
  auto changed = stamps;
  changed[1]->Size += 1;
  changed[0] = common::Fail(common::Error("stat x: no such file or directory"));
  const auto second = parseSegments(segs, changed);
  ASSERT_TRUE(second.err);
  EXPECT_EQ(second.err->Message(), "stat x: no such file or directory");
  EXPECT_FALSE(second.segments[0]);
  ASSERT_TRUE(second.segments[1]);
  EXPECT_NE(second.segments[1]->init, first.segments[1]->init);
  const auto third = parseSegments(segs, changed);
  ASSERT_TRUE(third.segments[1]);
  EXPECT_EQ(third.segments[1]->init, second.segments[1]->init);

  // Spans over what was read leave out what was not.
  const auto spans = SpansOf(std::span(second.segments));
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].Start.Time, t0 + 1s);
}

TEST(Clip, SeekAndMux) {
  detail::parsedCacheClear();
  Recordings r;
  r.Add(t0, Second(runA, 0, 0));
  r.Add(t0 + 1300ms, Second(runA, 1, 1'000'000'000));  // named late, placed by its DTS
  r.Add(t0 + 2s, Second(runB, 0, 0));                   // another run: the output ends before it

  common::BytesWriter out;
  MuxerFMP4 m(&out);
  ASSERT_TRUE(seekAndMux("fmp4", r.All(), t0 + 500ms, 10s, m));
  fmp4::Parts parts;
  ASSERT_TRUE(parts.Unmarshal(common::SharedBytes(std::move(out.Buffer))));
  std::vector<uint64_t> bases;
  size_t count = 0;
  for (const auto& p : parts) {
    bases.push_back(p.Tracks[0].BaseTime);
    count += p.Tracks[0].Samples.size();
  }
  // From key frame 10 (pre-roll of 5) to the end of the second segment.
  EXPECT_EQ(count, 5u + 15 + 30);
  // The output begins at the key frame 0.167 s before the start.
  EXPECT_EQ(bases, (std::vector<uint64_t>{0, 105000}));

  // A range that ends in the first segment: the segments after it hand
  // nothing over and leave the last sample's duration alone.
  common::BytesWriter shortOut;
  MuxerFMP4 shortMux(&shortOut);
  ASSERT_TRUE(seekAndMux("fmp4", r.All(), t0, 700ms, shortMux));
  fmp4::Parts shortParts;
  ASSERT_TRUE(shortParts.Unmarshal(common::SharedBytes(std::move(shortOut.Buffer))));
  uint64_t end = 0;
  for (const auto& p : shortParts) {
    end = p.Tracks[0].BaseTime;
    for (const auto& smp : p.Tracks[0].Samples) end += smp.Duration;
  }
  EXPECT_EQ(end, 63000u);

  struct Case {
    const char* name;
    conf::RecordFormat format;
    TimePoint start;
    std::string err;
  };
  const Case cases[] = {
      {"a range in the gap after the end", "fmp4", t0 + 5s, "no recording segments found"},
      {"MPEG-TS recordings", "mpegts", t0, "MPEG-TS format is not supported yet"},
  };
  for (const auto& c : cases) {
    common::BytesWriter o;
    MuxerMP4 mp4(&o);
    auto segs = *recordstore::FindSegments(r.conf, "cam", c.start, std::nullopt);
    EXPECT_EQ(ErrorOf(seekAndMux(c.format, segs, c.start, 1s, mp4)), c.err) << c.name;
  }
}

TEST(Clip, AcrossRuns) {
  struct Case {
    const char* name;
    std::vector<fmp4::InitTrack> secondRunTracks;
    int64_t wantMs;
    size_t wantSamples;
  };
  const Case cases[] = {
      // Two seconds, a 3 s break, one second: the break is left out.
      {"same tracks", {VideoTrack()}, 3000, 90},
      {"other tracks end the clip", {VideoTrack(), AudioTrack()}, 2000, 60},
  };
  for (const auto& c : cases) {
    detail::parsedCacheClear();
    Recordings r;
    r.Add(t0, Second(runA, 0, 0));
    r.Add(t0 + 1s, Second(runA, 1, 1'000'000'000));
    SegmentSpec b = Second(runB, 0, 0, c.secondRunTracks);
    if (c.secondRunTracks.size() > 1) b.parts[0].push_back(Samples(2, 0, 10, 1024));
    r.Add(t0 + 5s, b);
    common::BytesWriter out;
    auto [length, err] = WriteMP4ClipLen(out, r.conf, "cam", t0, 6s);
    EXPECT_TRUE(err) << c.name << " " << ErrorOf(err);
    EXPECT_EQ(duration_cast<milliseconds>(length).count(), c.wantMs) << c.name;
    auto [samples, ms] = MP4Track(out.Buffer);
    EXPECT_EQ(samples, c.wantSamples) << c.name;
    EXPECT_EQ(ms, c.wantMs) << c.name;
  }
}

TEST(Clip, SegmentInfo) {
  detail::parsedCacheClear();
  Recordings r;
  fmp4::InitTrack h265;
  h265.ID = 2;
  h265.TimeScale = 90000;
  h265.Codec = codecs::H265{*common::HexDecode("40010c01ffff01600000030090000003000003001e959809"),
                            *common::HexDecode("42010101600000030090000003000003001ea014207965959a4932bc05a02000000300"
                                               "200000030141"),
                            *common::HexDecode("4401c172b46240")};
  SegmentSpec s = Second({}, 0, 0, {AudioTrack(1), h265});
  s.parts = {{Samples(1, 0, 10, 1024), Samples(2, 0, 30)}};
  auto info = SegmentInfo(r.Add(t0, s));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->videoCodec, "H265");
  EXPECT_EQ(info->duration, 1s);
  EXPECT_TRUE(ErrorOf(SegmentInfo(r.dir / "missing.mp4")).starts_with("stat "));
}

}  // namespace
}  // namespace velm::playback
