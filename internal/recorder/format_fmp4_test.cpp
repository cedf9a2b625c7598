#include "internal/recorder/format_fmp4.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.hpp"
#include "internal/recorder/feed_test_util.hpp"
#include "internal/recorder/test_support.hpp"
#include "internal/recordstore/rlxi.hpp"
#include "medialib/formats/fmp4/init.hpp"
#include "medialib/formats/fmp4/part.hpp"
#include "medialib/formats/mp4/io.hpp"
#include "platform/file.hpp"
#include "rtsplib/format/ac3.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/mjpeg.hpp"
#include "rtsplib/format/mpeg1_audio.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/mpeg4_video.hpp"
#include "rtsplib/format/opus.hpp"

namespace velm::recorder {
namespace {

namespace rf = rivelka::format;
namespace fmp4 = pelkora::fmp4;
using namespace std::chrono_literals;
using stream::testing::B;
using stream::testing::Desc;
using testing::Fixture;

// A segment file read back.
struct Segment {
  fmp4::Init init;
  std::shared_ptr<recordstore::Rlxi> info;
  fmp4::Parts parts;
  uint32_t movieDuration = 0;  // ms, from the movie header
};

Segment ReadSegment(const std::string& path) {
  recordstore::RegisterBoxes();
  Segment s;
  auto bytes = platform::ReadFile(path, 64 * 1024 * 1024);
  EXPECT_TRUE(bytes);
  if (!bytes) return s;
  const common::ByteView data(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  pelkora::mp4::BytesReader r(data);
  EXPECT_TRUE(s.init.Unmarshal(r));
  for (const auto& b : s.init.UserData) {
    if (auto i = std::dynamic_pointer_cast<recordstore::Rlxi>(b); i != nullptr) s.info = i;
  }
  EXPECT_TRUE(s.parts.Unmarshal(common::SharedBytes(common::Bytes(data.begin(), data.end()))));
  const size_t mvhd = bytes->find("mvhd");
  if (mvhd != std::string::npos && mvhd + 4 + 20 <= bytes->size()) {
    const auto* d = data.data() + mvhd + 4 + 16;
    s.movieDuration = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
  }
  return s;
}

std::shared_ptr<rf::MPEG4Video> Video() {
  auto f = std::make_shared<rf::MPEG4Video>();
  f->PayloadTyp = 96;
  f->ProfileLevelID = 1;
  return f;
}

std::shared_ptr<rf::MPEG4Audio> Audio() {
  auto f = std::make_shared<rf::MPEG4Audio>();
  f->PayloadTyp = 97;
  f->SizeLength = 13;
  f->IndexLength = 3;
  f->IndexDeltaLength = 3;
  auto c = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>();
  c->Type = pelkora::mpeg4audio::ObjectType(2);
  c->SampleRate = 48000;
  c->ChannelCount = 2;
  c->ChannelConfig = 2;
  f->Config = c;
  return f;
}

// 13-byte MPEG-4 Visual frames; a key frame holds a group of VOP header.
unit::Payload VideoFrame(bool key) {
  if (key) return unit::PayloadMPEG4Video(B({0, 0, 1, 0xB3, 0, 0, 0, 0, 0, 1, 0xB6, 0x10, 0x20}));
  return unit::PayloadMPEG4Video(B({0, 0, 1, 0xB6, 0x50, 0x60, 0x70, 0, 0, 0, 0, 0, 0}));
}

void WriteVideo(Fixture& f, size_t media, int64_t ms, bool key) {
  f.Write(media, ms * 90, VideoFrame(key), std::chrono::milliseconds(ms));
}
void WriteAudio(Fixture& f, size_t media, int64_t ms) {
  f.Write(media, ms * 48, unit::PayloadMPEG4Audio({B({0x21, 0x10, 0x05, 0x00})}), std::chrono::milliseconds(ms));
}

// Ends the run once every unit written before was taken: two units of a
// track an hour off; the held-back one fails the drift check when the
// second arrives.
void EndRun(Fixture& f, const std::function<void(int64_t ms, std::chrono::nanoseconds)>& write, int64_t ms) {
  write(ms, 1h);
  write(ms + 40, 1h);
  ASSERT_EQ(f.log.WaitFor("detected drift"), 1U);
}

void EndVideoRun(Fixture& f, size_t media, int64_t ms) {
  EndRun(
      f, [&](int64_t t, std::chrono::nanoseconds off) { f.Write(media, t * 90, VideoFrame(false), off); }, ms);
}

// Samples every 40 ms make parts of 25 samples; the segment carries its
// number and the run's stream id, counts its base times from its own start
// and gets its movie duration patched at close.
TEST(FormatFMP4, PartsSegmentsAndInfoBox) {
  Fixture f(Desc({{"video", Video()}}));
  ASSERT_TRUE(f.init_ok);
  f.rec.Format = "fmp4";
  f.rec.SegmentDuration = 2s;
  f.Start();
  for (int i = 0; i < 100; ++i) WriteVideo(f, 0, 40 * i, i % 25 == 0);
  EndVideoRun(f, 0, 4000);
  const auto segs = f.completed.WaitFor(2);
  f.rec.Close();
  ASSERT_EQ(segs.size(), 2U);
  const std::vector<std::chrono::nanoseconds> durations = {2000ms, 2000ms};
  for (size_t n = 0; n < segs.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(segs[n].duration, durations[n]);
    EXPECT_EQ(std::filesystem::path(segs[n].path).extension(), ".mp4");
    const Segment s = ReadSegment(segs[n].path);
    ASSERT_NE(s.info, nullptr);
    EXPECT_EQ(s.info->SegmentNumber, n);
    EXPECT_EQ(s.info->DTS, std::chrono::nanoseconds(2000ms * n).count());
    EXPECT_EQ(s.info->NTP, (f.base + 2000ms * n).time_since_epoch().count());
    EXPECT_NE(s.info->StreamID, (std::array<uint8_t, 16>{}));
    EXPECT_EQ(s.movieDuration, 2000U);
    ASSERT_EQ(s.parts.size(), 2U);
    for (size_t p = 0; p < 2; ++p) {
      EXPECT_EQ(s.parts[p].SequenceNumber, p);
      ASSERT_EQ(s.parts[p].Tracks.size(), 1U);
      EXPECT_EQ(s.parts[p].Tracks[0].Samples.size(), 25U);
      EXPECT_EQ(s.parts[p].Tracks[0].BaseTime, 90000 * p);
    }
    EXPECT_FALSE(s.parts[0].Tracks[0].Samples[0].IsNonSyncSample);
    EXPECT_TRUE(s.parts[0].Tracks[0].Samples[1].IsNonSyncSample);
  }
  EXPECT_EQ(ReadSegment(segs[0].path).info->StreamID, ReadSegment(segs[1].path).info->StreamID);
}

// A part may hold MaxPartSize payload bytes exactly; one more ends the run.
TEST(FormatFMP4, MaxPartSize) {
  for (const uint64_t max : {uint64_t{25 * 13}, uint64_t{25 * 13 - 1}}) {
    SCOPED_TRACE(max);
    Fixture f(Desc({{"video", Video()}}));
    ASSERT_TRUE(f.init_ok);
    f.rec.Format = "fmp4";
    f.rec.SegmentDuration = 100s;
    f.rec.MaxPartSize = max;
    f.Start();
    for (int i = 0; i < 30; ++i) WriteVideo(f, 0, 40 * i, i == 0);
    if (max == 25 * 13) {
      EndVideoRun(f, 0, 2000);
      EXPECT_EQ(f.log.Count("reached maximum part size"), 0U);
    } else {
      EXPECT_EQ(f.log.WaitFor("ERR [recorder] reached maximum part size"), 1U);
    }
    const auto segs = f.completed.WaitFor(1);
    f.rec.Close();
    ASSERT_EQ(segs.size(), 1U);
    const Segment s = ReadSegment(segs[0].path);
    ASSERT_GE(s.parts.size(), 1U);
    EXPECT_EQ(s.parts[0].Tracks[0].Samples.size(), max == 25 * 13 ? 25U : 24U);
  }
}

// At a cut the new segment starts at the oldest sample held back within
// 1 s; an audio sample held back longer is dropped as too late.
TEST(FormatFMP4, CutAtTheOldestHeldSampleWithinOneSecond) {
  struct Case {
    int64_t last_audio_ms;
    int64_t want_start_ms;
    size_t too_late;
  };
  for (const Case& c : std::vector<Case>{{1500, 1500, 0}, {999, 2000, 1}, {1000, 1000, 0}}) {
    SCOPED_TRACE(c.last_audio_ms);
    Fixture f(Desc({{"video", Video()}, {"audio", Audio()}}));
    ASSERT_TRUE(f.init_ok);
    f.rec.Format = "fmp4";
    f.rec.SegmentDuration = 1s;
    f.Start();
    WriteVideo(f, 0, 0, true);
    WriteAudio(f, 1, 0);
    WriteAudio(f, 1, c.last_audio_ms);  // held back until the next audio sample
    for (int64_t ms = 40; ms < 2000; ms += 40) WriteVideo(f, 0, ms, false);
    WriteVideo(f, 0, 2000, true);  // held back
    WriteVideo(f, 0, 2040, false);  // writes the key frame's predecessor... and cuts
    WriteAudio(f, 1, 2100);         // releases the held audio sample
    EndVideoRun(f, 0, 2080);
    const auto segs = f.completed.WaitFor(2);
    f.rec.Close();
    ASSERT_EQ(segs.size(), 2U);
    const Segment s = ReadSegment(segs[1].path);
    ASSERT_NE(s.info, nullptr);
    EXPECT_EQ(s.info->DTS, std::chrono::nanoseconds(std::chrono::milliseconds(c.want_start_ms)).count());
    EXPECT_EQ(s.info->NTP, (f.base + std::chrono::milliseconds(c.want_start_ms)).time_since_epoch().count());
    EXPECT_EQ(f.log.Count("WAR [recorder] sample of track 2 received too late, discarding"), c.too_late);
  }
}

// The timing and payload of the audio kinds that carry several frames per
// unit or are converted.
TEST(FormatFMP4, PerKindTiming) {
  auto mp2 = [] {
    common::Bytes fr(384, 0);  // MPEG-1 layer II, 128 kbit/s, 48 kHz, stereo
    fr[0] = 0xFF;
    fr[1] = 0xFD;
    fr[2] = 0x84;
    fr[3] = 0x00;
    return common::SharedBytes(std::move(fr));
  };
  auto ac3 = [] {
    common::Bytes fr(256, 0);  // 48 kHz, 64 kbit/s, bsid 8, 2/0 with LFE
    fr[0] = 0x0B;
    fr[1] = 0x77;
    fr[4] = 0x08;
    fr[5] = 0x40;
    fr[6] = 0x44;
    return common::SharedBytes(std::move(fr));
  };
  auto mp1f = std::make_shared<rf::MPEG1Audio>();
  auto ac3f = std::make_shared<rf::AC3>();
  ac3f->PayloadTyp = 97;
  ac3f->SampleRate = 48000;
  ac3f->ChannelCount = 2;
  auto opusf = std::make_shared<rf::Opus>();
  opusf->PayloadTyp = 98;
  opusf->ChannelCount = 2;
  auto g711f = std::make_shared<rf::G711>();
  g711f->PayloadTyp = 0;
  g711f->MULaw = true;
  g711f->SampleRate = 8000;
  g711f->ChannelCount = 1;

  struct Case {
    std::string name;
    std::shared_ptr<rf::Format> format;
    int64_t rate;
    std::function<unit::Payload()> unit;
    std::vector<uint32_t> durations;  // of the samples of the first unit but its last
    size_t size;                      // of the first sample
  };
  const std::vector<Case> cases = {
      {"MPEG-1 audio", mp1f, 90000, [&] { return unit::PayloadMPEG1Audio({mp2(), mp2(), mp2()}); }, {2160, 2160}, 384},
      {"AC-3", ac3f, 48000, [&] { return unit::PayloadAC3({ac3(), ac3()}); }, {1536}, 256},
      {"Opus", opusf, 48000, [&] { return unit::PayloadOpus({B({0x03, 0x03, 1, 2}), B({0x00, 1})}); }, {1440}, 4},
      {"G.711", g711f, 8000, [&] { return unit::PayloadG711(B(common::Bytes(160, 0xFF))); }, {}, 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Desc({{"audio", c.format}}));
    ASSERT_TRUE(f.init_ok);
    f.rec.Format = "fmp4";
    f.rec.SegmentDuration = 100s;
    f.Start();
    f.Write(0, 0, c.unit(), 0s);
    f.Write(0, c.rate, c.unit(), 1s);
    f.Write(0, 2 * c.rate, c.unit(), 1h);
    f.Write(0, 3 * c.rate, c.unit(), 1h);
    ASSERT_EQ(f.log.WaitFor("detected drift"), 1U);
    const auto segs = f.completed.WaitFor(1);
    f.rec.Close();
    ASSERT_EQ(segs.size(), 1U);
    const Segment s = ReadSegment(segs[0].path);
    ASSERT_FALSE(s.parts.empty());
    const auto& samples = s.parts[0].Tracks[0].Samples;
    ASSERT_GT(samples.size(), c.durations.size());
    for (size_t i = 0; i < c.durations.size(); ++i) EXPECT_EQ(samples[i].Duration, c.durations[i]) << i;
    EXPECT_EQ(samples[0].Payload.size(), c.size);
  }
}

// Segments of real feeds decode silently in ffmpeg, their patched movie
// header spans their samples, and their info boxes carry one stream id and
// the numbers 0, 1, 2.
TEST(FormatFMP4, SegmentsOfFFmpegFeedsDecode) {
  struct Case {
    std::string name;
    std::string options;
  };
  const std::vector<Case> cases = {
      {"H.264 with B-frames and AAC",
       "-c:v libx264 -bf 2 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 64k"},
      {"H.265 and Opus",
       "-c:v libx265 -x265-params log-level=error:keyint=25:min-keyint=25:scenecut=0 -pix_fmt yuv420p "
       "-c:a libopus -b:a 64k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recordstore::testing::TempDir src;
    testing::TSFeed feed(src.Path(), c.options, 7);
    ASSERT_EQ(feed.error, "");
    Fixture f(feed.Desc());
    ASSERT_TRUE(f.init_ok);
    f.rec.Format = "fmp4";
    f.rec.SegmentDuration = 2s;
    f.Start();
    feed.Feed(f);
    ASSERT_EQ(f.log.WaitFor("detected drift"), 1U);
    f.completed.WaitFor(3);
    f.rec.Close();
    const auto segs = f.completed.Now();
    ASSERT_GE(segs.size(), 3U);
    std::optional<std::array<uint8_t, 16>> id;
    for (size_t n = 0; n < segs.size(); ++n) {
      SCOPED_TRACE(segs[n].path);
      int status = 0;
      EXPECT_EQ(testing::RunCommand("ffmpeg -v error -i " + testing::Quote(segs[n].path) + " -f null -", &status), "");
      EXPECT_EQ(status, 0);
      const Segment s = ReadSegment(segs[n].path);
      ASSERT_NE(s.info, nullptr);
      EXPECT_EQ(s.info->SegmentNumber, n);
      if (!id) id = s.info->StreamID;
      EXPECT_EQ(s.info->StreamID, *id);
      EXPECT_EQ(s.movieDuration, segs[n].duration.count() / 1000000);
      // The movie header spans the samples read back: the latest end of a
      // sample over all tracks, from the segment's start.
      std::map<int, uint32_t> timescale;
      for (const auto& t : s.init.Tracks) timescale[t.ID] = t.TimeScale;
      double end = 0;
      for (const auto& part : s.parts) {
        for (const auto& pt : part.Tracks) {
          uint64_t ticks = pt.BaseTime;
          for (const auto& smp : pt.Samples) ticks += smp.Duration;
          end = std::max(end, static_cast<double>(ticks) / timescale[pt.ID]);
        }
      }
      EXPECT_NEAR(end, s.movieDuration / 1000.0, 0.001);
      // ffprobe's duration is the span of presentation times of all tracks:
      // with B-frames it runs past the decode span by the reordering delay.
      const std::string probed = testing::RunCommand(
          "ffprobe -v error -show_entries format=duration -of csv=p=0 " + testing::Quote(segs[n].path));
      EXPECT_GE(std::stod(probed), s.movieDuration / 1000.0 - 0.001) << probed;
      EXPECT_LE(std::stod(probed), s.movieDuration / 1000.0 + 0.5) << probed;
    }
  }
}

// A feed whose timestamps start far from 0 (a browser's capture clock, a
// source close to the 33-bit wrap of MPEG-TS) is cut like the same feed
// starting near 0: the same number of segments of the same durations, each
// at least the segment duration but the last; fMP4 segments count their
// times from their own start, MPEG-TS segments carry on from each other.
TEST(Recorder, FeedsStartingFarFromZeroAreCutLikeOthers) {
  struct Recorded {
    std::vector<std::chrono::nanoseconds> durations;
    std::vector<double> starts;  // ffprobe's start times, in seconds
  };
  auto record = [](const std::string& format, int64_t offset_s) {
    Recorded r;
    recordstore::testing::TempDir src;
    testing::TSFeed feed(src.Path(),
                         "-c:v libx264 -bf 2 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p -c:a aac -b:a 64k "
                         "-output_ts_offset " +
                             std::to_string(offset_s),
                         7);
    EXPECT_EQ(feed.error, "");
    if (!feed.error.empty()) return r;
    Fixture f(feed.Desc());
    EXPECT_TRUE(f.init_ok);
    f.rec.Format = format;
    f.rec.SegmentDuration = 2s;
    f.Start();
    feed.Feed(f);
    EXPECT_EQ(f.log.WaitFor("detected drift"), 1U);
    f.created.WaitFor(1);
    f.rec.Close();
    for (const auto& seg : f.completed.Now()) {
      r.durations.push_back(seg.duration);
      const std::string probed = testing::RunCommand("ffprobe -v error -show_entries format=start_time -of csv=p=0 " +
                                                     testing::Quote(seg.path));
      r.starts.push_back(std::atof(probed.c_str()));
    }
    return r;
  };

  for (const std::string format : {"fmp4", "mpegts"}) {
    SCOPED_TRACE(format);
    const Recorded near_zero = record(format, 0);
    ASSERT_GE(near_zero.durations.size(), 3U);
    // 68,000 s: a browser's capture clock a day after boot; 95,400 s: 43 s
    // short of the 33-bit wrap of a 90 kHz clock.
    for (const int64_t offset_s : {int64_t{68000}, int64_t{95400}}) {
      SCOPED_TRACE(offset_s);
      const Recorded far = record(format, offset_s);
      ASSERT_EQ(far.durations.size(), near_zero.durations.size());
      for (size_t n = 0; n < far.durations.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(far.durations[n], near_zero.durations[n]);
        if (n + 1 < far.durations.size()) {
          EXPECT_GE(far.durations[n], 2s);
        }
        if (format == "fmp4") {
          EXPECT_NEAR(far.starts[n], near_zero.starts[n], 0.001);
          EXPECT_LT(far.starts[n], 0.5);
        } else if (n > 0) {
          EXPECT_NEAR(far.starts[n] - far.starts[n - 1], near_zero.starts[n] - near_zero.starts[n - 1], 0.001);
        }
      }
    }
  }
}

// M-JPEG images and G.711 samples of ffmpeg's encoders make segments that
// decode silently, with the images' size in the init. (4:2:0 images: the
// stream's RTP/JPEG packetiser takes the RTP/JPEG types only.)
TEST(FormatFMP4, MJPEGAndG711FromFFmpeg) {
  recordstore::testing::TempDir src;
  int status = 0;
  const std::string out = testing::RunCommand(
      "ffmpeg -v error -f lavfi -i testsrc=size=320x240:rate=25 -t 5 -c:v mjpeg -pix_fmt yuvj420p -q:v 5 -f mjpeg " +
          testing::Quote(src / "v.mjpeg") + " -f lavfi -i sine=frequency=440:sample_rate=8000 -t 5 -ac 1 -ar 8000 "
          "-f mulaw " + testing::Quote(src / "a.raw"),
      &status);
  ASSERT_EQ(status, 0) << out;
  auto video = platform::ReadFile(src / "v.mjpeg", 64 * 1024 * 1024);
  auto audio = platform::ReadFile(src / "a.raw", 64 * 1024 * 1024);
  ASSERT_TRUE(video && audio);
  // Images end with the end-of-image marker, which entropy-coded data never
  // holds (0xFF is stuffed there).
  std::vector<common::SharedBytes> images;
  for (size_t start = 0; start < video->size();) {
    const size_t end = video->find("\xFF\xD9", start);
    if (end == std::string::npos) break;
    images.push_back(common::SharedBytes(common::Bytes(video->begin() + static_cast<std::ptrdiff_t>(start),
                                                       video->begin() + static_cast<std::ptrdiff_t>(end + 2))));
    start = end + 2;
  }
  ASSERT_GT(images.size(), 100U);

  auto mjpeg = std::make_shared<rf::MJPEG>();
  auto g711 = std::make_shared<rf::G711>();
  g711->PayloadTyp = 0;
  g711->MULaw = true;
  g711->SampleRate = 8000;
  g711->ChannelCount = 1;
  Fixture f(Desc({{"video", mjpeg}, {"audio", g711}}));
  ASSERT_TRUE(f.init_ok);
  f.rec.Format = "fmp4";
  f.rec.SegmentDuration = 2s;
  f.Start();
  size_t a = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    const int64_t ms = 40 * static_cast<int64_t>(i);
    for (; a + 160 <= audio->size() && static_cast<int64_t>(a / 8) <= ms; a += 160) {
      const auto* p = reinterpret_cast<const uint8_t*>(audio->data()) + a;
      f.Write(1, static_cast<int64_t>(a), unit::PayloadG711(common::SharedBytes(common::Bytes(p, p + 160))),
              std::chrono::milliseconds(a / 8));
    }
    f.Write(0, ms * 90, unit::PayloadMJPEG(images[i]), std::chrono::milliseconds(ms));
  }
  EndRun(
      f, [&](int64_t t, std::chrono::nanoseconds off) {
        f.Write(0, t * 90, unit::PayloadMJPEG(images[0]), off);
      },
      40 * static_cast<int64_t>(images.size()));
  const auto segs = f.completed.WaitFor(2);
  f.rec.Close();
  ASSERT_GE(segs.size(), 2U);
  for (const auto& seg : segs) {
    SCOPED_TRACE(seg.path);
    EXPECT_EQ(testing::RunCommand("ffmpeg -v error -i " + testing::Quote(seg.path) + " -f null -", &status), "");
    EXPECT_EQ(status, 0);
    const auto codec = std::get<pelkora::mp4::codecs::MJPEG>(ReadSegment(seg.path).init.Tracks[0].Codec);
    EXPECT_EQ(codec.Width, 320);
    EXPECT_EQ(codec.Height, 240);
  }
}

// A process killed while recording leaves finished segments that decode
// silently and an unfinished one that opens and decodes up to where it was
// cut (whole fMP4 parts, whole MPEG-TS buffer blocks).
TEST(RecorderKilled, SegmentsOnDiskStayReadable) {
  for (const std::string format : {"fmp4", "mpegts"}) {
    SCOPED_TRACE(format);
    recordstore::testing::TempDir src;
    testing::TSFeed feed(src.Path(), "-c:v libx264 -bf 2 -g 25 -keyint_min 25 -sc_threshold 0 -pix_fmt yuv420p "
                                     "-c:a aac -b:a 64k", 7);
    ASSERT_EQ(feed.error, "");
    const std::string out = src / "rec";
    EXPECT_EXIT(
        {
          Fixture f(feed.Desc());
          f.rec.Format = format;
          f.rec.PathFormat = out + "/%path/%Y-%m-%d_%H-%M-%S-%f";
          f.rec.SegmentDuration = 2s;
          f.Start();
          feed.Feed(f, false);
          f.created.WaitFor(3);
          // Not between a file's creation and its first write (the hook
          // runs in between): an empty file is all a kill there leaves.
          common::testing::Eventually([&] {
            for (const auto& path : f.created.Now()) {
              std::error_code ec;
              if (std::filesystem::file_size(path, ec) == 0 || ec) return false;
            }
            return true;
          });
          raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(out)) {
      if (e.is_regular_file()) files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 3U);
    for (size_t i = 0; i < files.size(); ++i) {
      SCOPED_TRACE(files[i]);
      const bool finished = i + 1 < files.size();
      int status = 0;
      const std::string errors =
          testing::RunCommand("ffmpeg -v error -i " + testing::Quote(files[i]) + " -f null -", &status);
      EXPECT_EQ(status, 0) << errors;
      if (finished) {
        EXPECT_EQ(errors, "");
      }
      const std::string frames = testing::RunCommand(
          "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 " +
          testing::Quote(files[i]));
      EXPECT_GT(std::atoi(frames.c_str()), 0) << frames;
    }
  }
}

// An H.264 track whose description has no parameters gets the placeholder
// SPS and PPS in the init of a segment created before the stream's own
// arrived, and the stream's own in later inits; an identical repetition
// logs nothing.
TEST(FormatFMP4, PlaceholderParametersThenTheStreamsOwn) {
  auto h264 = std::make_shared<rf::H264>();
  h264->PayloadTyp = 96;
  h264->PacketizationMode = 1;
  Fixture f(Desc({{"video", h264}, {"audio", Audio()}}));
  ASSERT_TRUE(f.init_ok);
  f.rec.Format = "fmp4";
  f.rec.SegmentDuration = 1s;
  f.Start();
  // The placeholder SPS at another level: the same picture order count
  // type, so the decode times equal the presentation times.
  const common::Bytes sps = {0x67, 0x42, 0xc0, 0x1f, 0xd9, 0x00, 0x78, 0x02, 0x27, 0xe5, 0x84, 0x00, 0x00,
                             0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xf0, 0x3c, 0x60, 0xc9, 0x20};
  const common::Bytes pps = {0x68, 0xCE, 0x3C, 0x80};
  auto idr = [&](int64_t ms) {
    f.Write(0, ms * 90, unit::PayloadH264({B(sps), B(pps), B({0x65, 0x88, 0x84, 0x00})}),
            std::chrono::milliseconds(ms));
  };
  for (int64_t ms = 0; ms <= 1200; ms += 100) WriteAudio(f, 1, ms);  // the first part: the init is written
  idr(1250);
  for (int64_t ms = 1300; ms <= 2200; ms += 100) WriteAudio(f, 1, ms);
  idr(2300);  // the same parameters again: cuts
  for (int64_t ms = 2300; ms <= 2600; ms += 100) WriteAudio(f, 1, ms);
  EndRun(
      f, [&](int64_t t, std::chrono::nanoseconds off) {
        f.Write(1, t * 48, unit::PayloadMPEG4Audio({B({0x21, 0x10, 0x05, 0x00})}), off);
      },
      2700);
  const auto segs = f.completed.WaitFor(2);
  f.rec.Close();
  ASSERT_GE(segs.size(), 2U);
  const auto first = std::get<pelkora::mp4::codecs::H264>(ReadSegment(segs[0].path).init.Tracks[0].Codec);
  const common::Bytes placeholder_start = {0x67, 0x42, 0xc0, 0x28};
  EXPECT_EQ(common::Bytes(first.SPS.begin(), first.SPS.begin() + 4), placeholder_start);
  EXPECT_EQ(first.PPS, (common::Bytes{0x08, 0x06, 0x07, 0x08}));
  const auto later = std::get<pelkora::mp4::codecs::H264>(ReadSegment(segs[1].path).init.Tracks[0].Codec);
  EXPECT_EQ(later.SPS, sps);
  EXPECT_EQ(later.PPS, pps);
  EXPECT_EQ(f.log.Count("codec parameters have changed"), 1U);
}

TEST(FormatFMP4, JPEGExtractSize) {
  // SOI, an APP0 segment, a quantization table, then the baseline start of
  // frame of a 640x480 three-component image.
  const common::Bytes img = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xDB, 0x00, 0x03, 0x00,
                             0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x03, 0x01, 0x22, 0x00,
                             0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
  auto size = JPEGExtractSize(img);
  ASSERT_TRUE(size) << size.error().Message();
  EXPECT_EQ(*size, (std::pair<int, int>{640, 480}));
  EXPECT_FALSE(JPEGExtractSize(common::ByteView(img).first(16)));
}

}  // namespace
}  // namespace velm::recorder
