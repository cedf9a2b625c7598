#include "internal/recorder/recorder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.hpp"
#include "internal/recorder/instance.hpp"
#include "internal/recorder/test_support.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/mpeg4_video.hpp"
#include "rtsplib/format/vp8.hpp"

namespace velm::recorder {
namespace {
// The feed helpers below have the names of the format tests' own, which differ.
namespace recorder_test {

namespace rf = rivelka::format;
using namespace std::chrono_literals;
using stream::testing::B;
using stream::testing::Desc;
using testing::Fixture;

std::shared_ptr<rf::MPEG4Video> Video() {
  auto f = std::make_shared<rf::MPEG4Video>();
  f->PayloadTyp = 96;
  f->ProfileLevelID = 1;
  return f;
}

std::shared_ptr<rf::MPEG4Audio> Audio(bool with_config = true) {
  auto f = std::make_shared<rf::MPEG4Audio>();
  f->PayloadTyp = 97;
  f->SizeLength = 13;
  f->IndexLength = 3;
  f->IndexDeltaLength = 3;
  if (with_config) {
    auto c = std::make_shared<pelkora::mpeg4audio::AudioSpecificConfig>();
    c->Type = pelkora::mpeg4audio::ObjectType(2);
    c->SampleRate = 48000;
    c->ChannelCount = 2;
    c->ChannelConfig = 2;
    f->Config = c;
  }
  return f;
}

// An MPEG-4 Visual frame: a key frame starts with a group of VOP header.
unit::Payload VideoFrame(bool key) {
  if (key) return unit::PayloadMPEG4Video(B({0, 0, 1, 0xB3, 0, 0, 0, 0, 0, 1, 0xB6, 0x10, 0x20}));
  return unit::PayloadMPEG4Video(B({0, 0, 1, 0xB6, 0x50, 0x60, 0x70}));
}

unit::Payload AudioFrame() { return unit::PayloadMPEG4Audio({B({0x21, 0x10, 0x05, 0x00})}); }

// Video at 90 kHz, audio at 48 kHz; absolute times follow the timestamps.
void WriteVideo(Fixture& f, size_t media, int64_t ms, bool key) {
  f.Write(media, ms * 90, VideoFrame(key), std::chrono::milliseconds(ms));
}
void WriteAudio(Fixture& f, size_t media, int64_t ms) {
  f.Write(media, ms * 48, AudioFrame(), std::chrono::milliseconds(ms));
}

// Ends the run after every unit written before was taken: a video unit
// whose absolute time is an hour off fails the drift check, and the run
// closes its segment without it.
void EndRun(Fixture& f, size_t video_media, int64_t ms) {
  f.Write(video_media, ms * 90, VideoFrame(false), 1h);
  ASSERT_GE(f.log.WaitFor("detected drift"), 1U);
}

TEST(Recorder, NothingRecordableWarnsOnceAndClosesPromptly) {
  auto vp8 = std::make_shared<rf::VP8>();
  vp8->PayloadTyp = 96;
  Fixture f(Desc({{"video", vp8}, {"audio", Audio(false)}}));
  ASSERT_TRUE(f.init_ok);
  f.Start();
  f.Write(0, 0, unit::PayloadVP8(B({1, 2, 3})), 0s);
  f.rec.Close();
  EXPECT_EQ(f.log.Count("[recorder] no supported tracks found, skipping recording"), 1U);
  EXPECT_EQ(f.log.Count("skipping track "), 0U);
  EXPECT_EQ(f.log.Count("recording stopped"), 1U);
  EXPECT_TRUE(f.created.Now().empty());
  EXPECT_TRUE(f.dir.List().empty());
}

// Skipped formats are counted over every format of every media; an MPEG-4
// audio format without configuration (clock rate 0) is one of them.
TEST(Recorder, SkippedTracksArePositionedOverAllFormats) {
  auto vp8 = std::make_shared<rf::VP8>();
  vp8->PayloadTyp = 98;
  auto desc = Desc({{"video", Video()}, {"video", vp8}, {"audio", Audio(false)}, {"audio", Audio()}});
  Fixture f(desc);
  ASSERT_TRUE(f.init_ok);
  f.Start();
  f.rec.Close();
  const auto lines = f.log.Lines();
  const std::vector<std::string> want = {
      "WAR [recorder] skipping track 2 (VP8)",
      "WAR [recorder] skipping track 3 (MPEG-4 Audio)",
      "INF [recorder] recording 2 tracks (MPEG-4 Video, MPEG-4 Audio)",
      "INF [recorder] recording stopped",
  };
  EXPECT_EQ(lines, want);
}

TEST(Recorder, PathPatternAndExtension) {
  struct Case {
    std::string format;
    std::string ext;
  };
  for (const Case& c : std::vector<Case>{{"mpegts", ".ts"}, {"fmp4", ".mp4"}, {"", ".mp4"}, {"other", ".mp4"}}) {
    SCOPED_TRACE(c.format);
    Fixture f(Desc({{"video", Video()}}));
    RecorderInstance ri;
    ri.pathFormat = "/rec/%path/x_%path_%S";
    ri.format = c.format;
    ri.pathName = "cam";
    ri.stream = &f.s;
    ri.parent = &f.rec;
    ri.Initialize();
    EXPECT_EQ(ri.pathFormat2, "/rec/cam/x_cam_%S" + c.ext);
    f.s.RemoveReader(ri.reader);
  }
}

// A unit may start a segment when it is a random-access point of a video
// track (of any track before video was seen) at least SegmentDuration after
// the segment's start; the completion hook gets the time up to the unit that
// cut.
TEST(Recorder, CutsOnlyAtVideoKeyFramesOnceVideoWasSeen) {
  struct Step {
    char kind;  // 'V' key frame, 'v' other frame, 'a' audio
    int64_t ms;
  };
  struct Case {
    std::string name;
    bool with_video;
    std::vector<Step> steps;
    std::vector<int64_t> durations_ms;  // of every completed segment, the last one at Close
  };
  const std::vector<Case> cases = {
      {"audio first, cut at the next key frame past the duration",
       true,
       {{'a', 0}, {'V', 20}, {'a', 1100}, {'v', 1200}, {'V', 1500}, {'a', 1600}, {'v', 1700}},
       {1500, 200}},
      {"no audio cut once video was seen",
       true,
       {{'V', 0}, {'a', 500}, {'v', 1000}, {'a', 2000}, {'a', 3000}, {'V', 3500}, {'a', 3600}},
       {3500, 100}},
      {"audio only cuts at the first unit at the duration",
       false,
       {{'a', 0}, {'a', 500}, {'a', 999}, {'a', 1000}, {'a', 1500}},
       {1000, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto desc = c.with_video ? Desc({{"video", Video()}, {"audio", Audio()}}) : Desc({{"audio", Audio()}});
    Fixture f(desc);
    ASSERT_TRUE(f.init_ok);
    f.Start();
    for (const Step& s : c.steps) {
      if (s.kind == 'a') {
        WriteAudio(f, c.with_video ? 1 : 0, s.ms);
      } else {
        WriteVideo(f, 0, s.ms, s.kind == 'V');
      }
    }
    if (c.with_video) {
      EndRun(f, 0, 10000);
    } else {
      f.Write(0, 10000 * 48, AudioFrame(), 1h);
      ASSERT_EQ(f.log.WaitFor("detected drift"), 1U);
    }
    f.completed.WaitFor(c.durations_ms.size());
    f.rec.Close();
    const auto got = f.completed.Now();
    ASSERT_EQ(got.size(), c.durations_ms.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].duration, std::chrono::milliseconds(c.durations_ms[i])) << i;
      EXPECT_TRUE(std::filesystem::exists(got[i].path));
      EXPECT_EQ(std::filesystem::path(got[i].path).extension(), ".ts");
    }
    EXPECT_EQ(f.created.Now().size(), c.durations_ms.size());
  }
}

// Absolute time and decode time may drift apart by 5 s exactly; more ends
// the run.
TEST(Recorder, DriftOfFiveSecondsPassesMoreFails) {
  struct Case {
    std::chrono::nanoseconds drift;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{{5s, false}, {-5s, false}, {5s + 1ns, true}, {-5s - 1ns, true}}) {
    SCOPED_TRACE(c.drift.count());
    Fixture f(Desc({{"video", Video()}}));
    ASSERT_TRUE(f.init_ok);
    f.rec.SegmentDuration = 100s;
    f.Start();
    f.Write(0, 0, VideoFrame(true), 0s);
    f.Write(0, 90000, VideoFrame(false), 1s + c.drift);
    f.Write(0, 180000, VideoFrame(true), 2s);
    f.Write(0, 270000, VideoFrame(false), 1h);  // ends the run in any case
    EXPECT_EQ(f.log.WaitFor("ERR [recorder] detected drift between recording duration and absolute time, resetting"),
              1U);
    // The segment of the run is finished normally.
    const auto got = f.completed.WaitFor(1);
    f.rec.Close();
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].duration, c.fails ? 0s : 2s);
  }
}

// A segment file that cannot be created ends the run; after the pause a new
// run records again, and Close during a pause ends without a new run.
TEST(Recorder, FailingFileCreationRestartsAfterThePause) {
  Fixture f(Desc({{"video", Video()}}));
  ASSERT_TRUE(f.init_ok);
  f.dir.Touch("blocker");  // a file where the path's folder should be
  f.rec.PathFormat = f.dir / "blocker/%path/%Y-%m-%d_%H-%M-%S-%f";
  f.rec.SegmentDuration = 100s;
  f.Start();
  WriteVideo(f, 0, 0, true);
  WriteVideo(f, 0, 1100, false);  // the second flush reaches the file
  WriteVideo(f, 0, 2200, false);
  ASSERT_EQ(f.log.WaitFor("ERR [recorder] mkdir "), 1U);
  EXPECT_TRUE(f.created.Now().empty());
  EXPECT_TRUE(f.completed.Now().empty());

  ASSERT_EQ(f.clock.AwaitArmed(1), 1U);
  EXPECT_EQ(f.clock.Advance(2s - 1ns), 0U);
  std::filesystem::remove(f.dir / "blocker");
  EXPECT_EQ(f.clock.Advance(1ns), 1U);
  ASSERT_EQ(f.log.WaitFor("recording 1 track", 2), 2U);
  // The new run's reader is attached right after that line; units written
  // before are not for it. Write until the new run's file exists.
  int64_t ms = 3000;
  ASSERT_TRUE(common::testing::Eventually([&] {
    WriteVideo(f, 0, ms, true);
    ms += 1100;
    return !f.created.Now().empty();
  }));
  ASSERT_EQ(f.created.Now().size(), 1U);
  EndRun(f, 0, ms);
  f.completed.WaitFor(1);
  f.rec.Close();
  const auto got = f.completed.Now();
  ASSERT_EQ(got.size(), 1U);
  EXPECT_EQ(got[0].path, f.created.Now()[0]);
  EXPECT_EQ(f.log.Count("recording stopped"), 1U);
}

TEST(Recorder, CloseDuringThePauseStartsNoRun) {
  Fixture f(Desc({{"video", Video()}}));
  ASSERT_TRUE(f.init_ok);
  f.Start();
  f.Write(0, 0, VideoFrame(true), 0s);
  f.Write(0, 90000, VideoFrame(true), 10s);  // drift
  ASSERT_EQ(f.log.WaitFor("detected drift"), 1U);
  ASSERT_EQ(f.clock.AwaitArmed(1), 1U);
  f.rec.Close();
  EXPECT_EQ(f.log.Count("recording 1 track"), 1U);
}

TEST(Recorder, DecodeTimesDivideWholeSecondsAndRemainder) {
  EXPECT_EQ(TicksToDuration(90000 * 3 + 45000, 90000), 3500ms);
  EXPECT_EQ(TicksToDuration(1, 3), 333333333ns);
  EXPECT_EQ(TicksToDuration(int64_t{1} << 40, 90000).count(), 12216795864177777);
  EXPECT_EQ(DurationToTicks(3500ms, 48000), 168000);
}

}  // namespace recorder_test
}  // namespace
}  // namespace velm::recorder
