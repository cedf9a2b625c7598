// The meters' loop with a stand-in ffmpeg: a script that records its
// arguments, prints the frames a test file holds for its path and then waits
// to be killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "internal/conf/conf.hpp"
#include "internal/dashboard/levels.hpp"
#include "internal/dashboard/loops_test_util.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LivePath;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

defs::APIPath WithTracks(defs::APIPath p, std::vector<std::string> codecs) {
  for (auto& c : codecs) {
    defs::APIPathTrack t;
    t.Codec = std::move(c);
    p.Tracks2.push_back(std::move(t));
  }
  return p;
}

class LevelsLoopTest : public testing::LoopsTest {
 protected:
  void SetUp() override {
    LoopsTest::SetUp();
    ffmpeg_ = dir_ / "ffmpeg";
    // The pid file comes last, once the frames are out: a test that kills
    // the meter after it has appeared loses none of them.
    std::ofstream(ffmpeg_) << "#!/bin/sh\n"
                              "url=; prev=\n"
                              "for a in \"$@\"; do [ \"$prev\" = -i ] && url=$a; prev=$a; done\n"
                              "name=${url##*/}\n"
                              "printf '%s\\n' \"$@\" > "
                           << dir_.string()
                           << "/args-$name.tmp\n"
                              "mv "
                           << dir_.string() << "/args-$name.tmp " << dir_.string()
                           << "/args-$name\n"
                              "cat "
                           << dir_.string()
                           << "/frames-$name 2>/dev/null\n"
                              "echo $$ > "
                           << dir_.string()
                           << "/pid-$name.tmp\n"
                              "mv "
                           << dir_.string() << "/pid-$name.tmp " << dir_.string()
                           << "/pid-$name\n"
                              "exec sleep 1000\n";
    std::filesystem::permissions(ffmpeg_, std::filesystem::perms::owner_all);
    SetConf([&](conf::Conf& c) {
      c.NDIFFmpegPath = ffmpeg_.string();
      c.RTSPAddress = ":8554";
      c.Paths["quiet"].Label = "Quiet Cam";
    });
  }

  void Frames(const std::string& name, const std::string& text) { std::ofstream(dir_ / ("frames-" + name)) << text; }

  // The meter's arguments, once it has started.
  std::vector<std::string> Args(const std::string& name) {
    const auto p = dir_ / ("args-" + name);
    EXPECT_TRUE(common::testing::Eventually([&] { return std::filesystem::exists(p); })) << name;
    std::vector<std::string> out;
    std::istringstream in(ReadFile(p));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The pid of the meter of `name` once it has written its frames; the
  // file goes, so that the next wait is for the next meter.
  int TakePid(const std::string& name) {
    const auto p = dir_ / ("pid-" + name);
    EXPECT_TRUE(common::testing::Eventually([&] { return std::filesystem::exists(p); })) << name;
    const int pid = std::stoi(ReadFile(p));
    std::filesystem::remove(p);
    return pid;
  }

  json Levels() { return json::parse(Get("/api/levels").body)["levels"]; }

  // Steps the loops 2 s at a time (from `t` seconds on) until the meter of
  // `name` has started again.
  void RestartedAfter(const std::string& name, int& t) {
    const auto p = dir_ / ("args-" + name);
    for (int i = 0; i < 5 && !std::filesystem::exists(p); ++i) {
      Step(2s);
      t += 2;
      // The pass may have started it just now.
      common::testing::Eventually([&] { return std::filesystem::exists(p); }, std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(std::filesystem::exists(p)) << name;
  }

  std::filesystem::path ffmpeg_;
};

TEST_F(LevelsLoopTest, MetersLevelsSilenceAndRestart) {
  Frames("cam",
         "frame:0    pts:0       pts_time:0\n"
         "lavfi.astats.2.Peak_level=-6.000000\n"
         "lavfi.astats.2.RMS_level=-21.000000\n"
         "frame:1    pts:4800    pts_time:0.1\n");
  Frames("quiet",
         "lavfi.astats.1.Peak_level=-50\nlavfi.astats.1.RMS_level=-60\n"
         "lavfi.astats.2.Peak_level=-inf\nlavfi.astats.2.RMS_level=-inf\n");
  auto off = WithTracks(LivePath("off", 0), {"Opus"});
  off.Online = false;
  paths_.list.Items = {WithTracks(LivePath("cam", 0), {"H264", "Opus"}), WithTracks(LivePath("quiet", 0), {"LPCM"}),
                       WithTracks(LivePath("video", 0), {"H264"}),       WithTracks(LivePath("call/x", 0), {"Opus"}),
                       WithTracks(LivePath("speex", 0), {"Speex"}),      off};
  Start();

  // One meter per online path with a metered codec, with the exact arguments.
  std::vector<std::string> want = {ffmpeg_.string()};
  for (auto& a : meterArgs("rtsp://127.0.0.1:8554/cam")) want.push_back(a);
  EXPECT_EQ(Args("cam"), std::vector<std::string>(want.begin() + 1, want.end()));
  (void)Args("quiet");
  for (const char* name : {"video", "call", "x", "speex", "off"}) {
    EXPECT_FALSE(std::filesystem::exists(dir_ / (std::string("args-") + name))) << name;
  }

  // cam's frame reported channel 2 only. quiet's frame has no frame line
  // after it: only the end of its output stores it.
  ASSERT_TRUE(common::testing::Eventually([&] { return Levels().contains("cam"); }));
  EXPECT_EQ(Levels()["cam"], json::parse(R"({"peak":[-120.0,-6.0],"rms":[-120.0,-21.0],"silentFor":0.0})"));
  EXPECT_FALSE(Levels().contains("quiet"));

  // quiet's ffmpeg ends: its last frame is stored, silent, and a new meter
  // starts after the 3-second pause.
  const int quietPid = TakePid("quiet");
  std::filesystem::remove(dir_ / "args-quiet");
  ASSERT_EQ(::kill(quietPid, SIGKILL), 0);
  ASSERT_TRUE(common::testing::Eventually([&] { return Levels().contains("quiet"); }));
  EXPECT_EQ(Levels()["quiet"], json::parse(R"({"peak":[-50.0,-120.0],"rms":[-60.0,-120.0],"silentFor":0.0})"));
  ASSERT_GE(loopClock_.AwaitArmed(kLoopTimers + 1), kLoopTimers + 1);  // the pause
  EXPECT_TRUE(NewEvents().empty());

  // 2 s after the frames: still listed (2 s exactly counts), silent for 2 s.
  Step(2s);
  EXPECT_EQ(Levels()["quiet"]["silentFor"], 2.0);
  EXPECT_TRUE(Levels().contains("cam"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "args-quiet"));  // still pausing
  // Then a stalled meter leaves the answer while it runs on.
  Step(2s);
  EXPECT_EQ(Levels(), json::object());
  // The ended one starts again at a pass after its pause: 3 to 5 s after
  // its end (the pass at 4 s sees it when its task has ended by then).
  int t = 4;
  RestartedAfter("quiet", t);

  // Silent for 30 s: one warning, with the path's label.
  for (; t < 28; t += 2) {
    Step(2s);
    EXPECT_TRUE(NewEvents().empty()) << t;
  }
  Step(2s);
  EXPECT_EQ(NewEvents(), std::vector<std::string>{"warn stream \"Quiet Cam\" has no sound for 30 seconds"});
  Step(2s);
  EXPECT_TRUE(NewEvents().empty());

  // Sound again: the next meter reads a loud frame; the next pass tells.
  Frames("quiet", "lavfi.astats.1.Peak_level=-3\nlavfi.astats.1.RMS_level=-59.9\nframe:1 pts:0\n");
  std::filesystem::remove(dir_ / "args-quiet");
  ASSERT_EQ(::kill(TakePid("quiet"), SIGKILL), 0);
  ASSERT_GE(loopClock_.AwaitArmed(kLoopTimers + 1), kLoopTimers + 1);
  t = 0;
  RestartedAfter("quiet", t);
  ASSERT_TRUE(common::testing::Eventually([&] { return Levels().contains("quiet"); }));
  EXPECT_EQ(Levels()["quiet"]["silentFor"], 0.0);
  Step(2s);
  EXPECT_EQ(NewEvents(), std::vector<std::string>{"info stream \"Quiet Cam\" has sound again"});

  // A path that goes away loses its meter (its ffmpeg is killed) and levels.
  const int camPid = TakePid("cam");
  paths_.list.Items = {WithTracks(LivePath("quiet", 0), {"LPCM"})};
  Step(2s);
  ASSERT_TRUE(common::testing::Eventually([&] { return ::kill(camPid, 0) != 0; }));
}

// Without ffmpeg, or with RTSP for encrypted connections only, no meter
// starts; the loop goes on.
TEST_F(LevelsLoopTest, NoMeterWithoutFFmpegOrPlainRTSP) {
  const struct {
    const char* name;
    std::function<void(conf::Conf&)> change;
  } cases[] = {
      {"missing", [&](conf::Conf& c) { c.NDIFFmpegPath = (dir_ / "none").string(); }},
      {"strict", [&](conf::Conf& c) { c.RTSPEncryption = "strict"; }},
      {"off", [&](conf::Conf& c) { c.RTSP = false; }},
  };
  Frames("cam", "lavfi.astats.1.Peak_level=-6\nlavfi.astats.1.RMS_level=-21\nframe:1 pts:0\n");
  paths_.list.Items = {WithTracks(LivePath("cam", 0), {"Opus"})};
  for (const auto& c : cases) {
    SetConf([&](conf::Conf& conf) {
      conf.NDIFFmpegPath = ffmpeg_.string();
      c.change(conf);
    });
    if (std::string_view(c.name) == "missing") Start();
    Step(2s);
    Step(2s);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "args-cam")) << c.name;
    EXPECT_EQ(Levels(), json::object()) << c.name;
  }
  // And with all in place, the next pass starts it.
  SetConf([&](conf::Conf& conf) { conf.NDIFFmpegPath = ffmpeg_.string(); });
  Step(2s);
  (void)Args("cam");
}

}  // namespace
}  // namespace velm::dashboard
