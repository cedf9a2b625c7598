/*
 * Checks the mosaic from its pure helpers up to its running parts: grid geometry, label cleaning,
 * whole ffmpeg argument lists, settings and status JSON, then the restart controller and the
 * process runner. The argument tests build the expected lists from small helpers and compare them
 * element by element, so order matters as much as content. The controller tests replace the run
 * function with a scripted coroutine and pass explicit times to each step. The runner tests start
 * small real programs but drive its timers with a manual clock. In both, work goes on in runtime
 * threads, so a test has to wait for the other side to catch up before it moves time or reads
 * results.
 */
#include "internal/dashboard/mosaic.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <future>

#include "common/random.hpp"
#include "common/runtime.hpp"
#include "common/test_util.hpp"

namespace velm::dashboard {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Tile sizes and offsets come out even. For 9 tiles on 1280x720, 1280/3 gives 426 wide, 16:9 gives
// 239 high, lowered to 238; three rows take 714, and the 3 pixels of top margin become 2. The last
// tile is then at x 2*426=852 and y 2+2*238=478.
TEST(MosaicLayout, Grids) {
  struct Case {
    size_t n;
    int w, h;
    // Equals n up to 16; the 17-tile case expects 16 cells, with the same corners as the 16-tile
    // case.
    size_t cells;
    mosaicCell first, last;
  };
  // Two tiles use one row, centred at y (1080-540)/2=270. Five tiles are placed in a full 3x3
  // grid: the top margin stays 2, as with nine, and the fifth tile is in row 1, column 1 at {426,
  // 240}. The empty third row is not used to centre the others.
  const Case cases[] = {
      {1, 1920, 1080, 1, {0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
      {2, 1920, 1080, 2, {0, 270, 960, 540}, {960, 270, 960, 540}},
      {3, 1920, 1080, 3, {0, 0, 960, 540}, {0, 540, 960, 540}},
      {9, 1280, 720, 9, {0, 2, 426, 238}, {852, 478, 426, 238}},
      {5, 1280, 720, 5, {0, 2, 426, 238}, {426, 240, 426, 238}},
      {16, 1920, 1080, 16, {0, 0, 480, 270}, {1440, 810, 480, 270}},
      {17, 1920, 1080, 16, {0, 0, 480, 270}, {1440, 810, 480, 270}},
      // A canvas taller than 16:9: the tiles keep 16:9 and are centred.
      {1, 1000, 1000, 1, {0, 218, 1000, 562}, {0, 218, 1000, 562}},
  };
  // The size is asserted first because front() and back() on an empty vector are undefined.
  for (const auto& c : cases) {
    const auto cells = mosaicLayout(c.n, c.w, c.h);
    ASSERT_EQ(cells.size(), c.cells) << c.n;
    EXPECT_EQ(cells.front(), c.first) << c.n;
    EXPECT_EQ(cells.back(), c.last) << c.n;
  }
}

TEST(MosaicText, Labels) {
  const std::pair<std::string, std::string> cases[] = {
      {"Cam 1: Stage 'A'", "Cam 1 Stage \u2019A\u2019"},
      {"50% = [left], \"right\"; a\\b", "50 left right a b"},
      {"  tab\there\nand\x01there  ", "tab here and there"},
      {"a\u00a0\u2003b", "a b"},
      {"\xc2\x85x", "x"},  // U+0085, a control character and white space
      {std::string(50, 'x'), std::string(40, 'x')},
      {"\u00e9" + std::string(45, 'e'), "\u00e9" + std::string(39, 'e')},
      {"bad \xff byte", "bad \ufffd byte"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(mosaicText(in), want) << in;
}

TEST(MosaicText, FilterPathAndDrawText) {
  // The colon after the drive letter is escaped because a colon separates filter options;
  // backslashes become slashes because a backslash is the escape character there.
  EXPECT_EQ(filterPath("C:\\Windows\\Fonts\\arial.ttf"), "C\\:/Windows/Fonts/arial.ttf");
  EXPECT_EQ(filterPath("/usr/share/fonts/it's.ttf"), "/usr/share/fonts/it\\'s.ttf");
  // The box border is a quarter of the font size, rounded down: 38 gives 9. Size 12 in the next
  // check gives 4 and not 3, so small text gets a wider border than the quarter. An empty font
  // path leaves out the fontfile option altogether.
  EXPECT_EQ(mosaicDrawText("", "Cam: 1", 38, "white", "12", "h-text_h-12"),
            "drawtext=text='Cam 1':expansion=none:fontcolor=white:fontsize=38:box=1:boxcolor=black@0.6:"
            "boxborderw=9:x=12:y=h-text_h-12");
  EXPECT_EQ(mosaicDrawText("C:\\F\\a.ttf", "OFFLINE", 12, "0xff6b6b", "(w-text_w)/2", "(h-text_h)/2"),
            "drawtext=text='OFFLINE':expansion=none:fontcolor=0xff6b6b:fontsize=12:box=1:boxcolor=black@0.6:"
            "boxborderw=4:x=(w-text_w)/2:y=(h-text_h)/2:fontfile='C\\:/F/a.ttf'");
}

// The parts every command line shares.
Args head() { return {"-nostdin", "-hide_banner", "-loglevel", "error", "-progress", "pipe:1", "-stats_period", "1"}; }
// An empty `only` leaves the media types unrestricted, which the input needs when one connection
// supplies both picture and sound. ffmpeg applies input options to the next -i, so they all have
// to stand before it.
Args input(const std::string& url, const std::string& only) {
  Args a = {"-rtsp_transport", "tcp", "-timeout", "5000000", "-user_agent", "VELM Live-meter", "-fflags", "nobuffer"};
  if (!only.empty()) {
    a.emplace_back("-allowed_media_types");
    a.push_back(only);
  }
  a.emplace_back("-i");
  a.push_back(url);
  return a;
}
// The same rate is used for target, maximum and buffer. The tiles run at 30 frames a second, so -g
// 30 and the one-second key frame expression agree. The output comes last because ffmpeg applies
// the options before it to that output.
Args video(const Args& encoder, const std::string& kbps, const std::string& output) {
  Args a = {"-c:v"};
  a.insert(a.end(), encoder.begin(), encoder.end());
  for (const char* o : {"-b:v", "-maxrate", "-bufsize"}) {
    a.emplace_back(o);
    a.push_back(kbps);
  }
  for (const char* o : {"-g", "30", "-bf", "0", "-force_key_frames", "expr:gte(t,n_forced*1)", "-f", "rtsp",
                        "-rtsp_transport", "tcp"}) {
    a.emplace_back(o);
  }
  a.push_back(output);
  return a;
}
Args cat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
const Args kAAC = {"-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2"};
const Args kX264 = {"libx264", "-preset", "veryfast", "-tune", "zerolatency"};
const std::string kIn = "rtsp://127.0.0.1:8554/";
const std::string kOut = "rtsp://127.0.0.1:8554/multiview";

// Size 38 belongs to a 540-pixel tile: 540/14 rounded down. The other label sizes in these tests
// follow the same rule, 51 for 720 and 77 for 1080.
std::string label38(const std::string& text) {
  return "drawtext=text='" + text +
         "':expansion=none:fontcolor=white:fontsize=38:box=1:boxcolor=black@0.6:boxborderw=9:x=12:y=h-text_h-12";
}
// `k` is the ffmpeg input number and `i` the tile number. They part as soon as an earlier tile is
// offline, because that tile has no input. Scaling keeps the aspect ratio and padding fills the
// rest, so each tile leaves the chain at exactly w by h.
std::string scaled(int k, int w, int h, const std::string& label, int i) {
  return common::Sprintf(
      "[%d:v:0]scale=%d:%d:force_original_aspect_ratio=decrease,pad=%d:%d:(ow-iw)/2:(oh-ih)/2:black,setsar=1,fps=30,"
      "%s[t%d]",
      k, w, h, w, h, label, i);
}

// Encoder, Font, Audio and Sound are left at their defaults; a test sets the ones it is about.
mosaicSpec spec1080(std::vector<mosaicTile> tiles) {
  mosaicSpec s;
  s.FFmpeg = "ffmpeg";
  s.Input = kIn;
  s.Output = kOut;
  s.Width = 1920;
  s.Height = 1080;
  s.Kbps = 6000;
  s.Tiles = std::move(tiles);
  return s;
}

TEST(MosaicArgs, WholeCommandLines) {
  struct Case {
    std::string name;
    mosaicSpec spec;
    std::string encoder;
    Args want;
  };
  std::vector<Case> cases;

  // Two live tiles side by side, no sound.
  cases.push_back(
      {"two tiles", spec1080({{"cam1", "Cam 1", true}, {"cam2", "", true}}), "libx264",
       cat({head(),
            input(kIn + "cam1", "video"),
            input(kIn + "cam2", "video"),
            {"-filter_complex",
             scaled(0, 960, 540, label38("Cam 1"), 0) + ";" + scaled(1, 960, 540, label38("cam2"), 1) +
                 ";[t0][t1]xstack=inputs=2:layout=0_0|960_0:fill=black,pad=1920:1080:0:270:black,format=yuv420p,"
                 "realtime[out]",
             "-map", "[out]", "-an"},
            video(kX264, "6000k", kOut)})});

  // No tiles: one offline tile "No sources" over the canvas, with a font;
  // a hardware encoder converts to nv12.
  {
    // A single tile goes straight to pad, without xstack. With no input at all, the filter graph
    // follows the shared head directly. The OFFLINE text is an eighth of the tile height:
    // 720/8=90, with a border of 22.
    mosaicSpec s = spec1080({});
    s.Width = 1280;
    s.Height = 720;
    s.Kbps = 3500;
    s.Font = "C:\\Fonts\\arialbd.ttf";
    const std::string font = ":fontfile='C\\:/Fonts/arialbd.ttf'";
    cases.push_back({"no sources", s, "h264_nvenc",
                     cat({head(),
                          {"-filter_complex",
                           "color=c=0x141414:s=1280x720:r=30,drawtext=text='No sources':expansion=none:fontcolor=white:"
                           "fontsize=51:box=1:boxcolor=black@0.6:boxborderw=12:x=12:y=h-text_h-12" +
                               font +
                               ",drawtext=text='OFFLINE':expansion=none:fontcolor=0xff6b6b:fontsize=90:box=1:"
                               "boxcolor=black@0.6:boxborderw=22:x=(w-text_w)/2:y=(h-text_h)/2" +
                               font + "[t0];[t0]pad=1280:720:0:0:black,format=nv12,realtime[out]",
                           "-map", "[out]", "-an"},
                          video({"h264_nvenc", "-preset", "p4", "-tune", "ll", "-rc", "cbr", "-forced-idr", "1"},
                                "3500k", kOut)})});
  }

  // An offline tile opens no input; the sound path among the tiles is
  // opened once, with all its media.
  {
    // Tile 0 is offline, so \"b\" is tile 1 but input 0, and \"c\" is tile 2 but input 1. The
    // sound is therefore mapped as 0:a:0. OFFLINE has size 67 here, 540/8 rounded down.
    mosaicSpec s = spec1080({{"a", "", false}, {"b", "B", true}, {"c", "", true}});
    s.Audio = true;
    s.Sound = "b";
    const std::string offline =
        "color=c=0x141414:s=960x540:r=30," + label38("a") +
        ",drawtext=text='OFFLINE':expansion=none:fontcolor=0xff6b6b:fontsize=67:box=1:boxcolor=black@0.6:"
        "boxborderw=16:x=(w-text_w)/2:y=(h-text_h)/2[t0]";
    cases.push_back(
        {"offline and sound tile", s, "libx264",
         cat({head(),
              input(kIn + "b", ""),
              input(kIn + "c", "video"),
              {"-filter_complex",
               offline + ";" + scaled(0, 960, 540, label38("B"), 1) + ";" + scaled(1, 960, 540, label38("c"), 2) +
                   ";[t0][t1][t2]xstack=inputs=3:layout=0_0|960_0|0_540:fill=black,pad=1920:1080:0:0:black,"
                   "format=yuv420p,realtime[out]",
               "-map", "[out]", "-map", "0:a:0"},
              kAAC,
              video(kX264, "6000k", kOut)})});
  }

  // A sound path that is no tile: sound only, as the last input.
  {
    // The sound input comes after the one video input, which makes it input 1 and the map 1:a:0.
    // Restricting it to audio avoids receiving a picture nobody shows.
    mosaicSpec s = spec1080({{"a", "", true}});
    s.Audio = true;
    s.Sound = "snd";
    const std::string label =
        "drawtext=text='a':expansion=none:fontcolor=white:fontsize=77:box=1:"
        "boxcolor=black@0.6:boxborderw=19:x=12:y=h-text_h-12";
    cases.push_back(
        {"separate sound", s, "libx264",
         cat({head(),
              input(kIn + "a", "video"),
              input(kIn + "snd", "audio"),
              {"-filter_complex",
               scaled(0, 1920, 1080, label, 0) + ";[t0]pad=1920:1080:0:0:black,format=yuv420p,realtime[out]", "-map",
               "[out]", "-map", "1:a:0"},
              kAAC,
              video(kX264, "6000k", kOut)})});
  }

  // Sound wanted but its path is down: a silent stereo track.
  {
    // Audio is on while Sound stays empty. The silence is made inside the filter graph, so no
    // further input is opened and the map names the graph's [aout] output instead of an input
    // stream.
    mosaicSpec s = spec1080({{"a", "", true}});
    s.Audio = true;
    const std::string label =
        "drawtext=text='a':expansion=none:fontcolor=white:fontsize=77:box=1:"
        "boxcolor=black@0.6:boxborderw=19:x=12:y=h-text_h-12";
    cases.push_back(
        {"silence", s, "libopenh264",
         cat({head(),
              input(kIn + "a", "video"),
              {"-filter_complex",
               scaled(0, 1920, 1080, label, 0) + ";[t0]pad=1920:1080:0:0:black,format=yuv420p,realtime[out];"
                                                 "anullsrc=r=48000:cl=stereo[aout]",
               "-map", "[out]", "-map", "[aout]"},
              kAAC,
              video({"libopenh264"}, "6000k", kOut)})});
  }

  // The case name is printed on failure, since the compared lists are long and much alike.
  for (const auto& c : cases) EXPECT_EQ(mosaicArgs(c.spec, c.encoder), c.want) << c.name;
}

TEST(MosaicArgs, AtMostSixteenTiles) {
  std::vector<mosaicTile> tiles;
  // Labels are empty and each tile is online, so the number of -i arguments equals the number of
  // tiles kept. Tiles p0 to p15 remain, the first sixteen in order.
  for (int i = 0; i < 20; ++i) tiles.push_back({"p" + std::to_string(i), "", true});
  const auto args = mosaicArgs(spec1080(tiles), "libx264");
  EXPECT_EQ(std::count(args.begin(), args.end(), "-i"), 16);
  EXPECT_NE(std::find(args.begin(), args.end(), kIn + "p15"), args.end());
  EXPECT_EQ(std::find(args.begin(), args.end(), kIn + "p16"), args.end());
}

TEST(MosaicArgs, ProbeAndEncoders) {
  // The probe encodes five generated frames at the real canvas size and discards the result, so it
  // needs neither a camera nor a server. The pixel format follows the encoder: nv12 for the
  // hardware one, yuv420p for libx264.
  EXPECT_EQ(
      mosaicProbeArgs("h264_qsv", 1280, 720),
      (Args{"-hide_banner", "-loglevel",   "error",    "-f",   "lavfi", "-i",       "testsrc2=size=1280x720:rate=30",
            "-frames:v",    "5",           "-pix_fmt", "nv12", "-c:v",  "h264_qsv", "-preset",
            "veryfast",     "-forced_idr", "1",        "-f",   "null",  "-"}));
  EXPECT_EQ(
      mosaicProbeArgs("libx264", 1920, 1080),
      (Args{
          "-hide_banner", "-loglevel", "error",       "-f",      "lavfi", "-i",      "testsrc2=size=1920x1080:rate=30",
          "-frames:v",    "5",         "-pix_fmt",    "yuv420p", "-c:v",  "libx264", "-preset",
          "veryfast",     "-tune",     "zerolatency", "-f",      "null",  "-"}));
  // The order counts: the hardware encoders stand before the two software ones.
  EXPECT_EQ(mosaicEncoders(), (Args{"h264_nvenc", "h264_qsv", "h264_amf", "libx264", "libopenh264"}));
  EXPECT_EQ(mosaicEncoderArgs("h264_amf"),
            (Args{"-usage", "lowlatency", "-quality", "balanced", "-rc", "cbr", "-forced_idr", "1"}));
  EXPECT_TRUE(mosaicHardware("h264_nvenc"));
  EXPECT_FALSE(mosaicHardware("libx264"));
  EXPECT_FALSE(mosaicHardware(""));
}

TEST(MosaicSpec, KeyLeavesTheEncoderOut) {
  mosaicSpec a = spec1080({{"cam", "Cam", true}});
  // The exact text is compared, so renaming or reordering a field in the key fails here. The
  // encoder is absent, while each tile's online flag is part of it, so a source that goes down
  // gives a different key.
  EXPECT_EQ(a.key(),
            R"({"ffmpeg":"ffmpeg","input":"rtsp://127.0.0.1:8554/","output":"rtsp://127.0.0.1:8554/multiview",)"
            R"("width":1920,"height":1080,"kbps":6000,"tiles":[{"name":"cam","label":"Cam","online":true}],)"
            R"("audio":false,"sound":"","font":""})");
  mosaicSpec b = a;
  b.Encoder = "libx264";
  EXPECT_EQ(a.key(), b.key());
  b.Tiles[0].Online = false;
  EXPECT_NE(a.key(), b.key());
}

TEST(MosaicText, LastLine) {
  // Blank lines at the end are skipped and the line found is trimmed, carriage return included.
  // The second argument is returned only when no line has any text.
  EXPECT_EQ(lastLine("first\nsecond  \n \n\t\n", "x"), "second");
  EXPECT_EQ(lastLine("  only\r\n", "x"), "only");
  EXPECT_EQ(lastLine(" \n\n", "exit status 1"), "exit status 1");
}

TEST(MosaicSettings, FileAndRequest) {
  // Empty text gives the defaults. An unknown size falls back to 1080p, while a value of the wrong
  // type drops the whole object, so \"on\" is false there too.
  auto d = decodeMosaicSettings("");
  EXPECT_FALSE(d.On);
  EXPECT_TRUE(d.Sources.empty());
  EXPECT_EQ(d.Size, "1080p");
  EXPECT_EQ(d.Sound, "");
  EXPECT_EQ(decodeMosaicSettings(R"({"on":true,"size":"4k"})").Size, "1080p");
  EXPECT_FALSE(decodeMosaicSettings(R"({"on":"yes","sources":["a"]})").On);  // damaged: the defaults
  auto f = decodeMosaicSettings(R"({"on":true,"sources":["b","a"],"size":"720p","sound":"b"})");
  EXPECT_TRUE(f.On);
  EXPECT_EQ(f.Sources, (Args{"b", "a"}));
  EXPECT_EQ(f.Size, "720p");
  EXPECT_EQ(f.Sound, "b");
  EXPECT_EQ(f.FileText(),
            "{\n  \"on\": true,\n  \"sources\": [\n    \"b\",\n    \"a\"\n  ],\n  \"size\": \"720p\",\n"
            "  \"sound\": \"b\"\n}\n");

  // Requests are stricter than the stored file: a wrong type or broken JSON is an error, not a set
  // of defaults. A missing size stays empty and is not filled in with 1080p, and null sources
  // count as an empty list.
  EXPECT_EQ(decodeMosaicRequest(R"({"on":true})")->Size, "");
  EXPECT_TRUE(decodeMosaicRequest(R"({"sources":null,"size":"720p"})")->Sources.empty());
  EXPECT_FALSE(decodeMosaicRequest(R"({"on":1})"));
  EXPECT_FALSE(decodeMosaicRequest("{"));
}

TEST(MosaicStatus, JSON) {
  mosaicStatus s;
  s.State = "off";
  // State, hardware, failures and tiles are written even when they hold nothing; the other fields
  // are left out while empty.
  EXPECT_EQ(s.MarshalJSON().dump(), R"({"state":"off","hardware":false,"failures":0,"tiles":[]})");
}

// ---- the controller, with a stand-in run ----

class MosaicCtlTest : public ::testing::Test {
 protected:
  // What the stand-in run does: fail at once with `fail`, or report
  // working with "libx264" and wait to be cancelled.
  struct Script {
    // Guards the fields below, which the test thread and the run on a runtime thread both use.
    std::mutex mu;
    std::string fail;  // empty: works
    int runs = 0;
    std::vector<std::string> keys;
  };
  common::Runtime rt_{2};
  common::ManualClock wall_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  common::testing::Collected<std::pair<logger::Level, std::string>> notes_;
  // Set each time a run reports working.
  common::testing::Collected<int> working_;
  // Declared after the runtime, clock, script and collectors that it refers to, so it is destroyed
  // before them.
  mosaicCtl ctl_;
  // Times given to Step count from here. The hour keeps them apart from a default-constructed
  // time.
  common::SteadyTime t0_ = common::SteadyTime() + std::chrono::hours(1);

  void SetUp() override {
    ctl_.executor = rt_.MakeStrand();
    ctl_.wall = &wall_;
    ctl_.notify = [this](logger::Level l, const std::string& text) { notes_.Add({l, text}); };
    ctl_.run = [script = script_, this](std::shared_ptr<common::Signal> cancel, mosaicSpec spec,
                                        mosaicCtl::workingFunc working) -> common::Task<common::Status> {
      std::string fail;
      int n = 0;
      {
        // The lock covers only this block; it must be released before the wait below, or Runs()
        // and Fail() would block for as long as the run lives. The failure text is copied here, so
        // a later Fail() affects the next run and not this one.
        std::lock_guard lock(script->mu);
        fail = script->fail;
        n = ++script->runs;
        script->keys.push_back(spec.key());
      }
      if (!fail.empty()) co_return common::Fail(fail);
      // The controller is told before the collector, so a test that returns from working_.WaitFor
      // can read the running state at once.
      working("libx264");
      working_.Add(n);
      co_await cancel->Wait();
      co_return common::Ok();
    };
  }
  // A working run ends only when cancelled, so it is switched off while the members it uses still
  // exist.
  void TearDown() override { Step(0s, std::nullopt, true); }

  // Blocks until the step has finished. Time is just the `at` argument, so back-offs of many
  // seconds pass without waiting.
  void Step(std::chrono::nanoseconds at, std::optional<mosaicSpec> want, bool immediate = false) {
    common::RunBlocking(rt_, ctl_.step(t0_ + at, std::move(want), immediate));
  }
  int Runs() {
    std::lock_guard lock(script_->mu);
    return script_->runs;
  }
  void Fail(const std::string& text) {
    std::lock_guard lock(script_->mu);
    script_->fail = text;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& [l, t] : notes_.Now()) out.push_back(t);
    return out;
  }
};

TEST_F(MosaicCtlTest, BackoffAndOneKeepsFailingEvent) {
  Fail("boom");
  const mosaicSpec s = spec1080({{"a", "", true}});
  // Each failed start waits 2, 4, 8, 16, then 30 s before the next.
  std::chrono::nanoseconds t = 0s;
  // The wait doubles from 2 s, and what would be 32 s is capped at 30 s, as the repeated last
  // value checks.
  const std::chrono::nanoseconds waits[] = {2s, 4s, 8s, 16s, 30s, 30s};
  Step(t, s);
  for (int i = 0; i < 6; ++i) {
    // Without this wait the next step could come before the run has failed and would find it still
    // going.
    ctl_.waitRunEndedBlocking();
    ASSERT_EQ(Runs(), i + 1);
    Step(t + 100ms, s);  // sees the end
    EXPECT_EQ(ctl_.backoffNow(), waits[i]) << i;
    EXPECT_EQ(ctl_.status().Failures, i + 1);
    EXPECT_EQ(ctl_.status().Error, "boom");
    // One millisecond early must start nothing; the step at the full wait starts the next run. In
    // the first round the end is seen at 100 ms, so 2099 ms is too soon and 2100 ms is right.
    Step(t + 100ms + waits[i] - 1ms, s);
    EXPECT_EQ(Runs(), i + 1) << "started before its back-off passed";
    t = t + 100ms + waits[i];
    Step(t, s);
  }
  EXPECT_EQ(Texts(), (Args{"Mosaic (multiview) keeps failing: boom"}));
  EXPECT_EQ(notes_.Now()[0].first, logger::Level::Warn);
  EXPECT_EQ(ctl_.status().State, "error");

  // A run that works: "works again", the count starts over. The seventh run,
  // started by post on the last step, must have taken its failure first.
  ASSERT_TRUE(common::testing::Eventually([&] { return Runs() == 7; }));
  // Changed only after the seventh run has copied \"boom\"; any earlier and that run could
  // succeed, and the wait for its end would not return.
  Fail("");
  ctl_.waitRunEndedBlocking();  // the last failing one
  Step(t + 100ms, s);
  // The seventh failure is seen at t+100ms and its back-off is 30 s, so this step starts the
  // eighth run, the first one to report working.
  Step(t + 100ms + 30s, s);
  working_.WaitFor(1);
  EXPECT_EQ(Texts(), (Args{"Mosaic (multiview) keeps failing: boom", "Mosaic (multiview) works again"}));
  const auto st = ctl_.status();
  EXPECT_EQ(st.State, "running");
  EXPECT_EQ(st.Failures, 0);
  EXPECT_EQ(st.Encoder, "libx264");
  EXPECT_EQ(st.Since, wall_.WallNow());
  EXPECT_EQ(st.Error, "");

  // Off: stopped, and everything reset.
  Step(t + 40s, std::nullopt, true);
  EXPECT_EQ(Texts().back(), "Mosaic (multiview) stopped");
  EXPECT_EQ(ctl_.status().State, "off");
  EXPECT_EQ(ctl_.status().Failures, 0);
  EXPECT_TRUE(ctl_.status().Tiles.empty());
}

TEST_F(MosaicCtlTest, DebounceAndImmediateRestarts) {
  const mosaicSpec a = spec1080({{"a", "", true}, {"b", "", true}});
  mosaicSpec b = a;
  b.Tiles[1].Online = false;
  // Times below: b is wanted at 1 s, a again at 2 s, b again at 3 s. The three seconds count from
  // the last change, so 5999 ms is too early and 6 s restarts.
  Step(0s, a);
  working_.WaitFor(1);
  EXPECT_EQ(ctl_.status().State, "running");
  EXPECT_EQ(Texts(), (Args{"Mosaic (multiview) started: 2 sources, encoder libx264"}));
  EXPECT_EQ(ctl_.status().Tiles.size(), 2u);

  // A change must hold for 3 s; one that goes back restarts the wait, and
  // the old run goes on meanwhile.
  Step(1s, b);
  Step(2s, a);
  Step(3s, b);
  Step(5999ms, b);
  EXPECT_EQ(Runs(), 1);
  Step(6s, b);
  working_.WaitFor(2);
  EXPECT_EQ(Runs(), 2);
  EXPECT_FALSE(ctl_.status().Tiles[1].Online);

  // The same spec with `immediate` (an unchanged save): no restart; a
  // changed one: at once.
  Step(7s, b, true);
  EXPECT_EQ(Runs(), 2);
  // Going back to the earlier spec is a real change, and `immediate` skips the three-second wait.
  // The run cancelled for it must not count as a failure.
  Step(7s, a, true);
  working_.WaitFor(3);
  EXPECT_EQ(Runs(), 3);
  // Restarts of a working mosaic post no more events, and no failure.
  EXPECT_EQ(Texts().size(), 1u);
  EXPECT_EQ(ctl_.status().Failures, 0);
}

TEST_F(MosaicCtlTest, ErrorStateWhenTheMosaicCannotBeBuilt) {
  // A spec without tiles is still run. After switching off, setError moves the state from off to
  // error but posts no event, so \"stopped\" remains the last text.
  Step(0s, spec1080({}));
  working_.WaitFor(1);
  Step(1s, std::nullopt, true);
  ctl_.setError("the RTSP server is off");
  const auto st = ctl_.status();
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.Error, "the RTSP server is off");
  EXPECT_EQ(Texts().back(), "Mosaic (multiview) stopped");
}

// ---- the process runner, with stand-in programs ----

class FFmpegProgressTest : public ::testing::Test {
 protected:
  common::Runtime rt_{2};
  common::ManualClock clock_;

  std::future<common::Status> Run(std::shared_ptr<common::Signal> cancel, std::string program, Args args,
                                  std::function<void()> working = nullptr) {
    // Each run gets its own strand, and the future lets the test thread block for the final
    // status. The 5 s is how long the frame count may stand still before the watchdog ends the
    // run.
    return common::asio::co_spawn(
        rt_.MakeStrand(),
        runFFmpegProgress(std::move(cancel), std::move(program), std::move(args), 5s, std::move(working), clock_),
        common::asio::use_future);
  }
};

TEST_F(FFmpegProgressTest, ExitsAndErrors) {
  struct Case {
    Args argv;
    std::string want;
  };
  // The last stderr line, trimmed, wins over the exit status, and exit 0 is still an error because
  // nobody cancelled the run. In the fourth case printf repeats its format for each number but
  // prints none of them, giving one line of 3000 x characters; the short line after it must still
  // be found.
  const Case cases[] = {
      {{"sh", "-c", "echo frame=0; echo first >&2; echo '  last words ' >&2; exit 3"}, "last words"},
      {{"sh", "-c", "exit 3"}, "exit status 3"},
      {{"sh", "-c", "exit 0"}, "ffmpeg ended"},
      {{"sh", "-c", "printf 'x%.0s' $(seq 3000) >&2; echo >&2; echo tail >&2"}, "tail"},
      {{"no-such-program-velm"}, "exec: \"no-such-program-velm\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    Args rest(c.argv.begin() + 1, c.argv.end());
    auto st = Run(std::make_shared<common::Signal>(), c.argv[0], rest).get();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
}

TEST_F(FFmpegProgressTest, CancelEndsWithoutError) {
  auto cancel = std::make_shared<common::Signal>();
  auto f = Run(cancel, "sleep", {"1000"});
  ASSERT_GE(clock_.AwaitArmed(1), 1u);  // the watchdog waits: the program runs
  // The program sleeps for 1000 s and the manual clock stands still, so only the cancel can let
  // get() return promptly.
  cancel->Set();
  EXPECT_TRUE(f.get());
}

TEST_F(FFmpegProgressTest, WatchdogAndWorking) {
  const auto dir = std::filesystem::temp_directory_path() / ("velm-mosaic-" + common::RandomHex(8));
  std::filesystem::create_directories(dir);
  // cat copies this pipe to its output, where the runner reads progress, so the test decides what
  // the program reports and when.
  const std::string fifo = (dir / "progress").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const common::SteadyTime t0 = clock_.Now();
  common::testing::Collected<common::SteadyTime> called;
  auto f = Run(std::make_shared<common::Signal>(), "cat", {fifo}, [&] { called.Add(clock_.Now()); });
  std::ofstream out(fifo);  // opens once cat reads
  auto send = [&](const std::string& line) {
    out << line << "\n";
    // Without the flush the line would stay in the stream's buffer and cat would not see it.
    out.flush();
  };
  // Lines arrive on another thread, so the deadline is polled. Waiting for it before each clock
  // advance also makes sure the count was taken at the intended time.
  auto deadlineIs = [&](common::SteadyTime at) {
    return common::testing::Eventually([&] { return clock_.NextDeadline() == at; });
  };
  ASSERT_TRUE(deadlineIs(t0 + 20s));  // no count yet: 20 s
  send("frame=0");
  ASSERT_TRUE(deadlineIs(t0 + 5s));  // the first count, 0 included
  // The count at t0+4s moves the deadline to t0+9s; the progress line has no effect on it. At
  // t0+5s only the rise to 2 counts, giving t0+10s, and five seconds have then passed since the
  // first count.
  clock_.Advance(4s);
  send("progress=continue");
  send("frame=1");
  ASSERT_TRUE(deadlineIs(t0 + 9s));
  clock_.Advance(1s);
  send("frame=1");  // no rise: nothing
  send("frame=x");
  send("frame=2");  // 5 s of counts: working
  ASSERT_TRUE(deadlineIs(t0 + 10s));
  EXPECT_EQ(called.Now(), (std::vector<common::SteadyTime>{t0 + 5s}));
  clock_.Advance(1s);
  send("frame=3");  // called once only
  ASSERT_TRUE(deadlineIs(t0 + 11s));
  EXPECT_EQ(called.Now().size(), 1u);
  // Moves to t0+11s, exactly the deadline, and one timer fires. The test still holds the pipe
  // open, so cat would not end by itself and get() relies on the watchdog.
  EXPECT_EQ(clock_.Advance(5s), 1u);
  auto st = f.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "no picture for 5 s");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velm::dashboard
