/*
 * Drives the muxer through its public calls and checks the outcome from two sides: as a client
 * would see it, through Get, and from within, through MuxerTestAccess, which opens the state that
 * Start builds. A typical case fills the settings, calls Start, writes units and compares playlist
 * entries, files or timestamps before Close. WriteVideo takes a first frame, an end frame that is
 * not written, the frame rate and the key frame distance, so segment and part borders can be
 * worked out by hand. Several cases end their writes just past a key frame, because the key frame
 * is what closes the segment before it.
 */
#include "hlslib/muxer/muxer.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/test_util.hpp"
#include "hlslib/muxer/test_util.hpp"
#include "medialib/formats/mpegts/reader.hpp"

namespace sundrel {
namespace {

using common::testing::ErrorOf;
using namespace testing;
namespace fs = std::filesystem;

// Sets the codec and the rate independently, which lets a row pair a codec with a clock rate that
// does not belong to it. Name, default flag and the rest stay as Track creates them.
std::shared_ptr<Track> Of(codecs::Codec c, int rate) {
  auto t = std::make_shared<Track>();
  t->Codec = std::move(c);
  t->ClockRate = rate;
  return t;
}

// Each row is one set of settings with the exact text Start must return; an empty text means that
// Start must succeed.
TEST(Muxer, StartErrors) {
  // The makers are functions, so that each row gets fresh Track records. with_default writes into
  // the record it is given, and a shared one would carry the flag into other rows.
  const auto h264 = [] { return Of(codecs::H264{}, 90000); };
  const auto h265 = [] { return Of(codecs::H265{}, 90000); };
  const auto aac = [] { return AACTrack(); };
  const auto opus = [] { return Of(codecs::Opus{2}, 48000); };
  const auto klv = [] { return Of(codecs::KLV{true}, 90000); };
  const auto with_default = [](std::shared_ptr<Track> t) {
    t->IsDefault = true;
    return t;
  };
  struct Case {
    const char* name;
    MuxerVariant variant;
    std::vector<std::shared_ptr<Track>> tracks;
    int segment_count;
    std::string error;
  };
  // The limits are tried on both sides: 6 segments fail and 7 pass in low latency, 2 fail and 3
  // pass for FMP4. A count of 0 takes the default of 7, so those rows cannot trip over the segment
  // limits. Track numbers in the messages count from 0: the bad H.264 track stands second and is
  // reported as track 1.
  const Case cases[] = {
      {"no tracks", MuxerVariant::LowLatency, {}, 0, "at least one track must be provided"},
      {"clock rate", MuxerVariant::FMP4, {aac(), Of(codecs::H264{}, 48000)}, 0,
       "track 1 requires clock rate 90000, but is 48000"},
      {"aac rate", MuxerVariant::FMP4, {Of(AACTrack(44100)->Codec, 48000)}, 0,
       "track 0 requires clock rate 44100, but is 48000"},
      {"ts h265", MuxerVariant::MPEGTS, {h265()}, 0, "the MPEG-TS variant of HLS supports H264 video only"},
      {"ts two videos", MuxerVariant::MPEGTS, {h264(), h264()}, 0,
       "the MPEG-TS variant of HLS supports a single video track only"},
      {"ts opus", MuxerVariant::MPEGTS, {h264(), opus()}, 0, "the MPEG-TS variant of HLS supports MPEG-4 Audio only"},
      {"ts two audios", MuxerVariant::MPEGTS, {aac(), aac()}, 0,
       "the MPEG-TS variant of HLS supports a single audio track only"},
      {"ts klv only", MuxerVariant::MPEGTS, {klv()}, 0,
       "KLV tracks require at least one video or audio track to drive segment creation"},
      {"ts klv with video", MuxerVariant::MPEGTS, {h264(), klv()}, 0, ""},
      {"fmp4 two videos", MuxerVariant::FMP4, {h264(), h265()}, 0, "only one video track is currently supported"},
      {"fmp4 klv", MuxerVariant::LowLatency, {h264(), klv()}, 0,
       "KLV tracks are only supported with the MPEG-TS muxer variant"},
      {"two defaults", MuxerVariant::FMP4, {h264(), with_default(aac()), with_default(opus())}, 0,
       "multiple default audio tracks are not supported"},
      {"ll 6 segments", MuxerVariant::LowLatency, {h264()}, 6, "Low-Latency HLS requires at least 7 segments"},
      {"ll 7 segments", MuxerVariant::LowLatency, {h264()}, 7, ""},
      {"fmp4 2 segments", MuxerVariant::FMP4, {h264()}, 2, "the minimum number of HLS segments is 3"},
      {"fmp4 3 segments", MuxerVariant::FMP4, {h264()}, 3, ""},
      {"ts 2 segments", MuxerVariant::MPEGTS, {h264()}, 2, "the minimum number of HLS segments is 3"},
  };
  for (const auto& c : cases) {
    Muxer m;
    m.Variant = c.variant;
    m.Tracks = c.tracks;
    m.SegmentCount = c.segment_count;
    EXPECT_EQ(ErrorOf(m.Start()), c.error) << c.name;
    // This also runs after a Start that failed, so Close has to cope with a muxer that never got
    // going.
    m.Close();
  }
}

// The rows fix how tracks become streams. The number in an id is the track's position among all
// tracks, from 1, so an audio track behind a video track is "audio2". Video leads where there is
// one, else the first audio track. Audio streams are renditions unless the audio track is alone,
// and the first of them is the default unless a track is marked.
TEST(Muxer, StreamsAndRenditions) {
  // A flat copy of the fields under test. The defaulted comparison lets one EXPECT_EQ check the
  // number of streams, their order and their fields together.
  struct Stream {
    std::string id;
    bool leading, rendition, is_default;
    std::string name;
    bool operator==(const Stream&) const = default;
  };
  // An empty name is a case of its own: the rendition must then take the stream's id as its name,
  // as "audio3" does below.
  const auto named = [](std::shared_ptr<Track> t, std::string n, bool def = false) {
    t->Name = std::move(n);
    t->IsDefault = def;
    return t;
  };
  struct Case {
    const char* name;
    MuxerVariant variant;
    std::vector<std::shared_ptr<Track>> tracks;
    std::vector<Stream> want;
  };
  const Case cases[] = {
      {"ts", MuxerVariant::MPEGTS, {H264Track(), AACTrack()}, {{"main", true, false, false, ""}}},
      {"video and audio", MuxerVariant::FMP4, {H264Track(), AACTrack()},
       {{"video1", true, false, false, ""}, {"audio2", false, true, true, "audio2"}}},
      {"audio first", MuxerVariant::LowLatency, {AACTrack(), H264Track()},
       {{"audio1", false, true, true, "audio1"}, {"video2", true, false, false, ""}}},
      {"two audios", MuxerVariant::FMP4, {AACTrack(), AACTrack()},
       {{"audio1", true, true, true, "audio1"}, {"audio2", false, true, false, "audio2"}}},
      {"one audio", MuxerVariant::FMP4, {AACTrack()}, {{"audio1", true, false, false, ""}}},
      {"named default", MuxerVariant::FMP4, {H264Track(), named(AACTrack(), "English"), named(AACTrack(), "", true)},
       {{"video1", true, false, false, ""}, {"audio2", false, true, false, "English"}, {"audio3", false, true, true, "audio3"}}},
  };
  for (const auto& c : cases) {
    Muxer m;
    m.Variant = c.variant;
    m.Tracks = c.tracks;
    ASSERT_TRUE(m.Start()) << c.name;
    std::vector<Stream> got;
    for (const auto& s : MuxerTestAccess::State(m).Streams)
      got.push_back({s->ID, s->IsLeading, s->IsRendition, s->IsDefault, s->Name});
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(MuxerTestAccess::State(m).LeadingStream->IsLeading, true);
    m.Close();
  }
}

// Both muxers have the same settings, so a prefix worked out from the settings would be equal and
// fail the last check. The prefix goes into the paths of init files and parts.
TEST(Muxer, EachStartDrawsItsOwnPrefix) {
  Muxer a, b;
  a.Tracks = {H264Track()};
  b.Tracks = {H264Track()};
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());
  const auto& pa = MuxerTestAccess::State(a).Prefix;
  EXPECT_EQ(pa.size(), 12U);
  EXPECT_EQ(pa.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(pa, MuxerTestAccess::State(b).Prefix);
}

// Variant and SegmentCount are left at zero on purpose: the case relies on the defaults, low
// latency and 7 segments.
TEST(Muxer, LowLatencyStartsBehindSevenGaps) {
  Muxer m;
  auto v = H264Track();
  m.Tracks = {v};
  ASSERT_TRUE(m.Start());
  auto& st = MuxerTestAccess::State(m);
  // 30 fps, a key frame every second: the first segment ends at 1 s.
  ASSERT_TRUE(WriteVideo(m, *v, 0, 32, 30, 30));
  auto& s = *st.Streams[0];
  ASSERT_EQ(s.Segments.size(), 7U);  // six gaps and the segment (a gap went at once)
  // The gap that was pushed out counts as a deletion. GenerateMediaPlaylist announces this count
  // as the media sequence number, so it must rise even though no real segment has gone.
  EXPECT_EQ(s.SegmentDeleteCount, 1U);
  // An empty path is what marks a gap. GenerateMultivariantPlaylist goes by it to keep gaps out of
  // the bandwidth figures.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(s.Segments[i]->Path.empty());
    EXPECT_EQ(s.Segments[i]->GetDuration(), seconds(1));
  }
  EXPECT_EQ(s.Segments[6]->ID, 7U);  // its media sequence number too: 1 + 6
  EXPECT_EQ(s.Segments[6]->GetDuration(), seconds(1));
  EXPECT_EQ(s.TargetDuration, 1);
  // Parts of 200 ms at 30 fps (six frames each): five in the first second.
  const auto* seg = dynamic_cast<const MuxerSegmentFMP4*>(s.Segments[6].get());
  // The cast gives null for a gap, which has another type. The assertion ends the test here,
  // before seg is used.
  ASSERT_NE(seg, nullptr);
  ASSERT_EQ(seg->Parts.size(), 5U);
  // The comparison is exact, so a part's duration has to come from its timestamps. Six frames of
  // 3000 ticks are 18000 ticks at 90 kHz, which is 200 ms; six durations rounded to 33333333 ns
  // would add up to 199999998 ns.
  for (const auto& p : seg->Parts) EXPECT_EQ(p->GetDuration(), milliseconds(200));
  EXPECT_EQ(s.PartTargetDuration, milliseconds(200));
  // The segment and each of its parts are served.
  EXPECT_EQ(Get(m, "/x/" + seg->Path).Status, 200);
  const auto part = Get(m, seg->Parts[1]->Path);
  EXPECT_EQ(part.Status, 200);
  EXPECT_EQ(part.Headers.at("Content-Type"), "video/mp4");
  EXPECT_EQ(part.Headers.at("Cache-Control"), "public, max-age=3600");
  const auto init = Get(m, InitFilePath(st.Prefix, "video1"));
  EXPECT_EQ(init.Status, 200);
  EXPECT_FALSE(init.Body.empty());
  EXPECT_EQ(Get(m, "unknown.mp4").Status, 0);  // nothing written
  m.Close();
}

TEST(Muxer, PartTargetChangeIsReported) {
  std::vector<std::string> warnings;
  Muxer m;
  auto v = H264Track();
  m.Tracks = {v};
  // The callback runs with the muxer's lock held, so it stores the text and does not touch the
  // muxer.
  m.OnEncodeError = [&](const common::Error& e) { warnings.push_back(e.String()); };
  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(WriteVideo(m, *v, 0, 31, 30, 30));  // one second of 200 ms parts, then the IDR at 1 s
  EXPECT_TRUE(warnings.empty());
  // Frames 250 ms apart from then on: a part of 250 ms.
  const common::Bytes slice = H264Slice(false, 31);
  const std::vector<common::ByteView> au = {slice};
  // 22500 ticks at 90 kHz are 250 ms, so these units lie at 1250 and 1500 ms. The key frame at 1 s
  // thereby lasts 250 ms, more than the 200 ms minimum, and raises the part target.
  for (int k = 1; k <= 2; ++k)
    ASSERT_TRUE(m.WriteH264(*v, At(1000 + 250 * k), 90000 + 22500 * k, 90000 + 22500 * k, au));
  EXPECT_EQ(MuxerTestAccess::State(m).Streams[0]->PartTargetDuration, milliseconds(250));
  // Comparing the whole list also proves that the change is reported once, not again for a later
  // part.
  EXPECT_EQ(warnings, std::vector<std::string>{"part duration changed from 200ms to 250ms - this will cause an error in iOS clients"});
  m.Close();
}

// The second argument holds frame durations in nanoseconds. 21333333 is 1024 samples at 48 kHz;
// 200 ms is no multiple of it and is still the answer, so the result need not be a whole number of
// frames.
TEST(Muxer, PartDurations) {
  EXPECT_EQ(FindCompatiblePartDuration(milliseconds(200), {33333333}), milliseconds(200));
  EXPECT_EQ(FindCompatiblePartDuration(milliseconds(200), {21333333}), milliseconds(200));
  // 40 ms frames: 200 ms is five of them exactly.
  EXPECT_EQ(FindCompatiblePartDuration(milliseconds(200), {40000000}), milliseconds(200));
  // A frame longer than the minimum moves the part to it.
  EXPECT_EQ(FindCompatiblePartDuration(milliseconds(200), {250000000}), milliseconds(250));
  // Nothing below 5 s fits: 5 s.
  EXPECT_EQ(FindCompatiblePartDuration(milliseconds(200), {6000000000}), seconds(5));
}

// The same steps run with segments in memory and in a folder: the list of entries and the answers
// to requests must not depend on where the bytes are stored.
TEST(Muxer, FourthSegmentDropsTheFirst) {
  for (bool disk : {false, true}) {
    // mkdtemp writes the chosen name into its argument, so this has to be an array that can be
    // changed, made anew for each turn.
    char tmpl[] = "/tmp/velm-hls-muxer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    Muxer m;
    auto v = H264Track();
    m.Tracks = {v};
    m.Variant = MuxerVariant::FMP4;
    m.SegmentCount = 3;
    if (disk) m.Directory = tmpl;
    ASSERT_TRUE(m.Start());
    auto& s = *MuxerTestAccess::State(m).Streams[0];
    // Frames 0 to 75. Frame 75 is a key frame and closes the third segment; without the extra
    // frame that segment would still be open and two would be listed.
    ASSERT_TRUE(WriteVideo(m, *v, 0, 3 * 25 + 1, 25, 25));  // three segments
    ASSERT_EQ(s.Segments.size(), 3U);
    // A copy, because the segment that owns the path is dropped by the next writes.
    const std::string first = s.Segments[0]->Path;
    EXPECT_EQ(Get(m, first).Status, 200);
    if (disk) {
      EXPECT_TRUE(fs::exists(fs::path(tmpl) / first));
    }
    // Goes on at frame 76 and ends with key frame 100, which closes the fourth segment and pushes
    // out the first.
    ASSERT_TRUE(WriteVideo(m, *v, 3 * 25 + 1, 4 * 25 + 1, 25, 25));  // the fourth
    ASSERT_EQ(s.Segments.size(), 3U);
    EXPECT_EQ(s.SegmentDeleteCount, 1U);
    EXPECT_EQ(Get(m, first).Status, 0);  // no longer served
    if (disk) {
      EXPECT_FALSE(fs::exists(fs::path(tmpl) / first));
    }
    EXPECT_EQ(s.Segments[0]->ID, 1U);  // media sequence 1
    if (disk) {
      // Init file and segments in the folder; the segment of the init is written once.
      EXPECT_TRUE(fs::exists(fs::path(tmpl) / InitFilePath(MuxerTestAccess::State(m).Prefix, "video1")));
    }
    // Close comes before the folder is deleted, since it removes files of its own from there.
    m.Close();
    fs::remove_all(tmpl);
  }
}

// The limit holds for both containers, and it shows as an error of the write, after a Start that
// accepted the setting.
TEST(Muxer, MaximumSegmentSize) {
  for (auto variant : {MuxerVariant::MPEGTS, MuxerVariant::FMP4}) {
    Muxer m;
    auto a = AACTrack();
    m.Tracks = {a};
    m.Variant = variant;
    m.SegmentMaxSize = 1000;
    ASSERT_TRUE(m.Start());
    EXPECT_EQ(ErrorOf(WriteAudio(m, *a, 0, 100, 30)), "reached maximum segment size");
    m.Close();
  }
}

TEST(Muxer, TargetDurationOnlyGrows) {
  std::vector<std::string> warnings;
  Muxer m;
  auto v = H264Track();
  m.Tracks = {v};
  m.Variant = MuxerVariant::FMP4;
  m.SegmentCount = 3;
  m.OnEncodeError = [&](const common::Error& e) { warnings.push_back(e.String()); };
  ASSERT_TRUE(m.Start());
  auto& s = *MuxerTestAccess::State(m).Streams[0];
  // Key frames every second, then every three seconds, then every second.
  ASSERT_TRUE(WriteVideo(m, *v, 0, 51, 25, 25));
  // Frames 0 to 50 close two segments of 25 frames, 1 s each, at key frames 25 and 50.
  EXPECT_EQ(s.TargetDuration, 1);
  EXPECT_TRUE(warnings.empty());
  // Writes frames 51 to 224. The segment begun at frame 50 ends at 75 and still lasts 1 s; the one
  // from 75 to 150 is the first of 3 s and raises the target. Frame 225 comes with the next call.
  ASSERT_TRUE(WriteVideo(m, *v, 51, 51 + 24 + 75 * 2, 25, 75));  // frames 75, 150, 225 are key frames
  EXPECT_EQ(s.TargetDuration, 3);
  EXPECT_EQ(warnings, std::vector<std::string>{"segment duration changed from 1s to 3s - this will cause an error in iOS clients"});
  // Key frame 225 closes the second 3 s segment, and 250, 275, 300 and 325 close four of 1 s.
  // Three are kept, so no long one is left, and a target worked out from the list alone would fall
  // back to 1.
  ASSERT_TRUE(WriteVideo(m, *v, 225, 225 + 25 * 5, 25, 25));
  EXPECT_EQ(s.TargetDuration, 3);  // three 1 s segments kept now, still 3
  EXPECT_EQ(warnings.size(), 1U);
  m.Close();
}

// Timestamps may be negative, but not without limit: a first unit 9 s before zero is taken and one
// 11 s before is refused. At 48 kHz these are -432000 and -528000.
TEST(Muxer, SampleTimestampLimits) {
  for (int64_t seconds_before : {11, 9}) {
    Muxer m;
    auto a = AACTrack();
    m.Tracks = {a};
    m.Variant = MuxerVariant::FMP4;
    ASSERT_TRUE(m.Start());
    const common::Bytes frame(10, 1);
    const common::ByteView au = frame;
    const auto ok = m.WriteMPEG4Audio(*a, At(0), -seconds_before * 48000, {&au, 1});
    EXPECT_EQ(ErrorOf(ok), seconds_before == 11 ? "sample timestamp is impossible to handle" : "");
    m.Close();
  }
}

TEST(Muxer, ParametersCapturedUntilTheInitFile) {
  Muxer m;
  auto v = H264Track();
  m.Tracks = {v};
  m.Variant = MuxerVariant::FMP4;
  ASSERT_TRUE(m.Start());
  const common::Bytes sps = H264SPS(), pps = H264PPS();
  // Parameters alone: captured, not written; a P frame before the first IDR: dropped.
  const std::vector<common::ByteView> params = {sps, pps};
  ASSERT_TRUE(m.WriteH264(*v, At(0), 0, std::nullopt, params));
  // v is the very record the muxer holds in Tracks, so the captured parameters can be read from
  // it, although WriteH264 takes the track as const.
  EXPECT_EQ(std::get<codecs::H264>(v->Codec).SPS, sps);
  EXPECT_EQ(std::get<codecs::H264>(v->Codec).PPS, pps);
  const common::Bytes p = H264Slice(false, 1);
  const std::vector<common::ByteView> inter = {p};
  ASSERT_TRUE(m.WriteH264(*v, At(0), 0, std::nullopt, inter));
  // No segment is opened before a random-access unit, or the stream would begin with a frame that
  // cannot be decoded.
  EXPECT_FALSE(MuxerTestAccess::State(m).Streams[0]->NextSegment);
  ASSERT_TRUE(WriteVideo(m, *v, 0, 51, 25, 25));  // the init file exists after the first segment
  common::Bytes other = sps;
  other[3] = 40;  // another level
  const common::Bytes idr = H264Slice(true, 0);
  const std::vector<common::ByteView> changed = {other, pps, idr};
  // 51 * 3600 ticks is the place of frame 51 at 25 fps, right after the last frame written, so the
  // decode time keeps rising.
  ASSERT_TRUE(m.WriteH264(*v, At(3000), 51 * 3600, 51 * 3600, changed));
  EXPECT_EQ(std::get<codecs::H264>(v->Codec).SPS, sps);  // no longer updated
  m.Close();
}

// MPEG-TS audio timestamps run on counted samples: jitter of 100 ms is
// ignored, a jump of 1 s resets the count.
TEST(Muxer, MPEGTSAudioTimestamps) {
  Muxer m;
  auto a = AACTrack();
  m.Tracks = {a};
  m.Variant = MuxerVariant::MPEGTS;
  // The jump carries the audio past 1 s, the default minimum. With 10 s all five units stay in one
  // segment, which is still NextSegment when it is read back.
  m.SegmentMinDuration = std::chrono::seconds(10);
  ASSERT_TRUE(m.Start());
  const common::Bytes frame(10, 1);
  const common::ByteView au = frame;
  // Values are samples at 48 kHz: 4800 are 100 ms and 48000 are 1 s. The second unit is late and
  // the third early, yet they must come out at 1024 and 2048. The fourth is a second ahead and
  // sets the new count, which the fifth follows exactly.
  const int64_t jittered[] = {0, 1024 + 4800, 2048 - 4800, 3072 + 48000, 4096 + 48000};
  for (int64_t pts : jittered) ASSERT_TRUE(m.WriteMPEG4Audio(*a, At(0), pts, {&au, 1}));
  auto& s = *MuxerTestAccess::State(m).Streams[0];
  // Finish the segment to read it back.
  ASSERT_TRUE(s.SegmentMPEGTS()->Finalize(std::chrono::seconds(1)));
  auto r = s.NextSegment->Reader();
  ASSERT_TRUE(r);
  auto bytes = storage::ReadAll(**r);
  ASSERT_TRUE(bytes);
  common::BytesReader src(*bytes);
  pelkora::mpegts::Reader reader;
  reader.R = &src;
  ASSERT_TRUE(reader.Initialize());
  std::vector<int64_t> pts;
  reader.OnDataMPEG4Audio(*reader.Tracks()[0], [&](int64_t p, std::span<const common::SharedBytes>) {
    pts.push_back(p);
    return common::Ok();
  });
  // Read parses on and calls the callback above as units complete; the loop ends when it first
  // fails, which includes the end of the data.
  while (reader.Read()) {
  }
  // MPEG-TS timestamps run at 90 kHz. Multiplying first keeps the integer result exact: 1024
  // samples are 1920 ticks.
  const auto ticks = [](int64_t samples) { return samples * 90000 / 48000; };
  EXPECT_EQ(pts, (std::vector<int64_t>{0, ticks(1024), ticks(2048), ticks(3072 + 48000), ticks(4096 + 48000)}));
  m.Close();
}

// A VP9 header that only shows an already decoded frame is an inter frame:
// dropped before the first key frame, and it changes no codec record.
TEST(Muxer, VP9ShowExistingFrame) {
  Muxer m;
  auto v = Of(codecs::VP9{}, 90000);
  m.Tracks = {v};
  m.Variant = MuxerVariant::FMP4;
  ASSERT_TRUE(m.Start());
  const common::Bytes show_existing = {0x88};  // frame marker, profile 0, show_existing_frame, index 0
  ASSERT_TRUE(m.WriteVP9(*v, At(0), 0, show_existing));
  // The write succeeded, yet the record still equals an empty one: no size was taken from a header
  // that carries none.
  EXPECT_EQ(std::get<codecs::VP9>(v->Codec), codecs::VP9{});
  EXPECT_FALSE(MuxerTestAccess::State(m).Tracks[0]->FirstRandomAccessReceived);
  // The header is parsed before the frame could be dropped for want of a key frame, so a malformed
  // one is an error even this early.
  EXPECT_EQ(ErrorOf(m.WriteVP9(*v, At(0), 0, common::Bytes{0x00})), "invalid frame marker");
  m.Close();
}

TEST(Muxer, KLVOnlyWithMPEGTS) {
  Muxer m;
  auto v = H264Track();
  auto k = Of(codecs::KLV{true}, 90000);
  m.Tracks = {v, k};
  m.Variant = MuxerVariant::MPEGTS;
  ASSERT_TRUE(m.Start());
  const common::Bytes unit = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x00};
  EXPECT_TRUE(m.WriteKLV(*k, At(0), 0, unit));  // before the first segment: dropped
  EXPECT_EQ(ErrorOf(m.WriteKLV(*v, At(0), 0, unit)), "WriteKLV called with a non-KLV track");
  m.Close();
  Muxer f;
  auto a = AACTrack();
  f.Tracks = {a};
  f.Variant = MuxerVariant::FMP4;
  ASSERT_TRUE(f.Start());
  // The track is no KLV track either, so both errors would apply; the variant is checked first.
  EXPECT_EQ(ErrorOf(f.WriteKLV(*a, At(0), 0, unit)), "WriteKLV is only supported with the MPEG-TS muxer variant");
  f.Close();
}

}  // namespace
}  // namespace sundrel
