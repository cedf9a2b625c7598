#include "internal/dashboard/recompress.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/random.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/dashboard/rec_copy_fixture.hpp"
#include "internal/dashboard/thumbs.hpp"
#include "internal/playback/clip.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(Recompress, ArgumentsCarryTheTargetInKilobits) {
  const struct {
    double mbps;
    std::string encoder;
    std::string b, maxrate, bufsize, pix;
  } cases[] = {
      {4, "libx264", "4000k", "5200k", "8000k", "yuv420p"},      {2.5, "libx265", "2500k", "3250k", "5000k", "yuv420p"},
      {2.0004, "h264_nvenc", "2000k", "2600k", "4000k", "nv12"}, {0.5, "hevc_qsv", "500k", "650k", "1000k", "nv12"},
      {1.2345, "libx264", "1234k", "1604k", "2468k", "yuv420p"},
  };
  for (const auto& tc : cases) {
    const std::vector<std::string> want = {"-hide_banner",
                                           "-loglevel",
                                           "error",
                                           "-y",
                                           "-i",
                                           "in.mp4",
                                           "-map",
                                           "0:v:0",
                                           "-map",
                                           "0:a?",
                                           "-pix_fmt",
                                           tc.pix,
                                           "-c:v",
                                           tc.encoder,
                                           "-b:v",
                                           tc.b,
                                           "-maxrate",
                                           tc.maxrate,
                                           "-bufsize",
                                           tc.bufsize,
                                           "-force_key_frames",
                                           "expr:gte(t,n_forced*2)",
                                           "-c:a",
                                           "copy",
                                           "-movflags",
                                           "+frag_keyframe+empty_moov+default_base_moof",
                                           "-f",
                                           "mp4",
                                           "in.mp4.compressing"};
    EXPECT_EQ(recompressArgs("in.mp4", "in.mp4.compressing", tc.encoder, tc.mbps), want) << tc.mbps;
  }
}

TEST(Recompress, CandidatesAreLongEnoughAndAboveOneAndAHalfTimesTheTarget) {
  const struct {
    std::chrono::nanoseconds length;
    std::string codec;
    int64_t size;
    double target;
    bool over;
  } cases[] = {
      // 9 s is too short at any rate; 10 s is enough.
      {9s, "H264", 100'000'000, 1, false},
      {10s, "H264", 100'000'000, 1, true},
      // 6.0 Mbit/s with a target of 4 is equal to the limit: left alone;
      // 6.1 is above it.
      {10s, "H264", 7'500'000, 4, false},
      {10s, "H264", 7'625'000, 4, true},
      {20s, "H265", 20'000'000, 2, true},
      // No encoders for the codec, or no video.
      {20s, "AV1", 100'000'000, 1, false},
      {20s, "", 100'000'000, 1, false},
  };
  for (const auto& tc : cases) {
    const double rate = recompressRate(tc.size, playback::SegmentDetails{tc.length, tc.codec});
    EXPECT_EQ(recompressOver(rate, tc.target), tc.over) << tc.codec << " " << tc.size;
  }
  EXPECT_DOUBLE_EQ(recompressRate(7'625'000, {10s, "H264"}), 6.1);
  // H.265 is re-encoded with the H.265 encoders only.
  EXPECT_EQ(recompressEncoders().at("H265").front(), "hevc_amf");
  EXPECT_EQ(recompressEncoders().at("H265").back(), "libx265");
  EXPECT_EQ(recompressEncoders().at("H264").size(), 6u);
}

TEST(Recompress, AFileGivenUpOnWaitsUntilItChangesOrADayPassed) {
  recompressState s;
  const common::SteadyTime t0{};
  const platform::FileStamp stamp{std::chrono::system_clock::time_point(1000s), 5000};
  EXPECT_FALSE(s.gaveUp("a", stamp, t0));
  s.giveUp("a", stamp, t0);
  EXPECT_TRUE(s.gaveUp("a", stamp, t0 + 23h));
  EXPECT_FALSE(s.gaveUp("b", stamp, t0));
  EXPECT_FALSE(s.gaveUp("a", {stamp.Modified, 4000}, t0 + 1s));  // shrunk by someone else
  EXPECT_FALSE(s.gaveUp("a", stamp, t0 + 2s));                   // and forgotten with it
  s.giveUp("a", stamp, t0);
  EXPECT_FALSE(s.gaveUp("a", {stamp.Modified + 1s, 5000}, t0 + 1s));
  s.giveUp("a", stamp, t0);
  EXPECT_FALSE(s.gaveUp("a", stamp, t0 + 24h));
  s.giveUp("a", stamp, t0);
  s.forget("a");
  EXPECT_FALSE(s.gaveUp("a", stamp, t0));
}

// ---- the loop, with ffmpeg stand-ins over real fragmented MP4 files ----

class RecompressLoopTest : public testing::RecCopyLoopTest {
 protected:
  // An 11-second and an 8-second fragmented H.264 MP4, made once by ffmpeg.
  static std::string long_;
  static std::string short_;

  static void SetUpTestSuite() {
    const fs::path dir = fs::temp_directory_path() / ("velm-recompress-src-" + common::RandomHex(6));
    fs::create_directories(dir);
    for (const auto& [name, seconds] : {std::pair{"long.mp4", 11}, std::pair{"short.mp4", 8}}) {
      const std::string out = (dir / name).string();
      const std::string cmd =
          "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25 "
          "-t " +
          std::to_string(seconds) +
          " -c:v libx264 -preset ultrafast -g 25 -b:v 2M -movflags "
          "+frag_keyframe+empty_moov+default_base_moof -f mp4 '" +
          out + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    long_ = testing::readAll(dir / "long.mp4");
    short_ = testing::readAll(dir / "short.mp4");
    fs::remove_all(dir);
  }

  // An ffmpeg stand-in: a shell script that notes its input and encoder in
  // dir/calls, then runs `body` with $in and $out set.
  std::string FFmpeg(const std::string& body) {
    const fs::path p = dir_ / "ffmpeg-standin";
    testing::writeText(p, "#!/bin/sh\nin=\"$6\"\nfor a; do out=\"$a\"; done\nenc=\"${14}\"\necho \"$in $enc\" >> '" +
                              (dir_ / "calls").string() + "'\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::ifstream f(dir_ / "calls");
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  void Compress(const std::string& ffmpeg, bool copy = false) {
    SetRec([&](conf::Conf& c) {
      c.RecordCompress = true;
      c.RecordCompressMbps = 0.1;
      c.NDIFFmpegPath = ffmpeg;
    });
    if (copy) CopyTo((dir_ / "copy").string());
  }
};
std::string RecompressLoopTest::long_;
std::string RecompressLoopTest::short_;

TEST_F(RecompressLoopTest, AFileNoEncoderCanShrinkNeitherBlocksTheOthersNorTheCopy) {
  Compress(FFmpeg("echo \"Unknown encoder '$enc'\"\nexit 1"), true);
  const std::string a = RecOf(1000, 300s, long_);
  const std::string b = RecOf(2000, 300s, long_);
  StartLoops();
  Pass();
  Pass();
  // Each file once with every encoder, the second not behind the first.
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_EQ(calls[0], a + " h264_amf");
  EXPECT_EQ(calls[5], a + " libopenh264");
  EXPECT_EQ(calls[6], b + " h264_amf");
  EXPECT_EQ(log_.Count("unable to compress the recording " + a +
                       ": libopenh264: exit status 1 Unknown encoder 'libopenh264'"),
            1)
      << log_.All();
  EXPECT_FALSE(fs::exists(a + ".compressing"));

  // Neither is tried again while unchanged; the copy takes them as they are.
  Pass();
  EXPECT_EQ(Calls().size(), 12u);
  EXPECT_EQ(testing::readAll(Copy("recordings/cam/" + Name(1000))), long_);
  EXPECT_EQ(testing::readAll(Copy("recordings/cam/" + Name(2000))), long_);
  EXPECT_EQ(d_.recCopyView().Waiting, 0);

  // A changed file is tried again, the other a day after it was given up
  // on (a pass later than the first).
  ASSERT_TRUE(platform::SetModified(a, clock_.WallNow() - 200s));
  Pass();
  EXPECT_EQ(Calls().size(), 18u);
  EXPECT_EQ(Calls().back(), a + " libopenh264");
  Pass(24h - 60s);
  EXPECT_EQ(Calls().size(), 24u);
  EXPECT_EQ(Calls().back(), b + " libopenh264");
}

TEST_F(RecompressLoopTest, ARecordingWaitsForTheCopyWhileTheRecompressionCanTakeIt) {
  // The stand-in holds its first run until the test lets it fail.
  const fs::path go = dir_ / "go";
  Compress(FFmpeg("while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\nexit 1"), true);
  const std::string a = RecOf(1000, 300s, long_);
  RecOf(2000, 300s, short_);  // below 10 s: never waits
  testing::writeText(dir_ / "clips" / "0123456789abcdef" / "clip.mp4", long_);
  StartLoops();
  clock_.Advance(60s);
  // The copy's pass ends while the re-compression still runs: the copy
  // loop waits for its next pass, the other loop is held by the stand-in.
  ASSERT_GE(clock_.AwaitArmed(1), 1u);
  auto s = d_.recCopyView();
  EXPECT_EQ(s.Copied, 2);
  EXPECT_EQ(s.Waiting, 1);
  EXPECT_TRUE(fs::exists(Copy("recordings/cam/" + Name(2000))));
  EXPECT_TRUE(fs::exists(Copy("clips/0123456789abcdef/clip.mp4")));
  EXPECT_FALSE(fs::exists(Copy("recordings/cam/" + Name(1000))));

  // Every encoder fails: the original is copied at the next pass.
  testing::writeText(go, "");
  ASSERT_GE(clock_.AwaitArmed(kTimers), kTimers);
  Pass();
  EXPECT_EQ(testing::readAll(Copy("recordings/cam/" + Name(1000))), testing::readAll(a));
  EXPECT_EQ(d_.recCopyView().Waiting, 0);
}

TEST_F(RecompressLoopTest, AVerifiedResultReplacesTheRecording) {
  const std::string ffmpeg = FFmpeg("cp \"$in\" \"$out\"");
  SetRec([&](conf::Conf& c) {
    c.RecordCompress = true;
    c.RecordCompressMbps = 0.1;
    c.NDIFFmpegPath = ffmpeg;
    c.Paths["cam"].Record = true;
  });
  const std::string a = RecOf(1000, 300s, long_);
  RecOf(2000, 300s, long_);  // the newest of a recording path: never touched
  const auto was = platform::Stamp(a);
  ASSERT_TRUE(was);
  thumbs.put(thumbKey("cam", std::chrono::system_clock::time_point(1000s)), "jpeg");
  StartLoops();
  Pass();
  ASSERT_EQ(Calls(), std::vector<std::string>{a + " h264_amf"});
  EXPECT_EQ(testing::readAll(a), long_);
  // The replacement keeps the recording's modification time.
  EXPECT_EQ(platform::Stamp(a)->Modified, was->Modified);
  EXPECT_FALSE(fs::exists(a + ".compressing"));
  EXPECT_FALSE(thumbs.get(thumbKey("cam", std::chrono::system_clock::time_point(1000s))));
  bool told = false;
  for (const auto& e : d_.Events().Since(0)) {
    told = told || e.Message.starts_with("recording of \"cam\" compressed: ");
  }
  EXPECT_TRUE(told);
  // The result is as big as before, so above the limit still: it is not
  // taken again every pass.
  Pass();
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(RecompressLoopTest, AShorterResultIsRefusedAndTheNextEncoderTried) {
  testing::writeText(dir_ / "short.mp4", short_);
  Compress(FFmpeg("cp '" + (dir_ / "short.mp4").string() + "' \"$out\""));
  const std::string a = RecOf(1000, 300s, long_);
  StartLoops();
  Pass();
  EXPECT_EQ(Calls().size(), 6u);
  EXPECT_EQ(testing::readAll(a), long_);
  EXPECT_FALSE(fs::exists(a + ".compressing"));
  const auto info = playback::SegmentInfo(a);
  ASSERT_TRUE(info);
  const auto found = playback::SegmentInfo((dir_ / "short.mp4").string());
  ASSERT_TRUE(found);
  EXPECT_EQ(
      log_.Count("unable to compress the recording " + a + ": libopenh264: the compressed file is not complete (" +
                 durationText(found->duration) + " instead of " + durationText(info->duration) + ")"),
      1)
      << log_.All();
}

TEST_F(RecompressLoopTest, AStopEndsTheRunAndKeepsTheRecording) {
  Compress(FFmpeg("echo partial > \"$out\"\nexec sleep 600"));
  const std::string a = RecOf(1000, 300s, long_);
  StartLoops();
  clock_.Advance(60s);
  // The stand-in has started once its note is there.
  ASSERT_TRUE(common::testing::Eventually([&] { return !Calls().empty(); }));
  ASSERT_EQ(Calls().size(), 1u);
  d_.Close();
  EXPECT_EQ(testing::readAll(a), long_);
  EXPECT_FALSE(fs::exists(a + ".compressing"));
}

}  // namespace
}  // namespace velm::dashboard
