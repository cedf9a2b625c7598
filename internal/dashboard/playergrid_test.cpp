#include "internal/dashboard/playergrid.hpp"

#include <gtest/gtest.h>

#include "common/test_util.hpp"
#include "internal/conf/conf.hpp"
#include "internal/defs/json.hpp"

namespace velm::dashboard {
namespace {

using common::testing::ErrorOf;
using strings = std::vector<std::string>;

TEST(GridRects, Layouts) {
  struct tc {
    const char* name;
    screenRect screen;
    int n;
    std::vector<screenRect> want;
  };
  const std::vector<tc> cases = {
      {"one tile", {0, 0, 1920, 1080, true}, 1, {{0, 0, 1920, 1080, false}}},
      {"four on a work area",
       {0, 0, 1920, 1040, true},
       2,
       {{0, 0, 960, 520}, {960, 0, 960, 520}, {0, 520, 960, 520}, {960, 520, 960, 520}}},
      {"nine: remainders to the later tiles",
       {0, 0, 1000, 1040, false},
       3,
       {{0, 0, 333, 346},
        {333, 0, 333, 346},
        {666, 0, 334, 346},
        {0, 346, 333, 347},
        {333, 346, 333, 347},
        {666, 346, 334, 347},
        {0, 693, 333, 347},
        {333, 693, 333, 347},
        {666, 693, 334, 347}}},
      {"offset screen",
       {1920, -200, 1280, 720, false},
       2,
       {{1920, -200, 640, 360}, {2560, -200, 640, 360}, {1920, 160, 640, 360}, {2560, 160, 640, 360}}},
      {"no columns", {0, 0, 1920, 1080, true}, 0, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(gridRects(c.screen, c.n), c.want) << c.name;
}

TEST(GridArgs, ExactCommandLines) {
  const screenRect r{960, 520, 960, 520, false};
  const std::string title = "VELM Live - cam1";
  struct tc {
    const char* kind;
    const char* url;
    strings want;
  };
  const std::vector<tc> cases = {
      {"VLC",
       "rtsp://127.0.0.1:8554/cam1",
       {"-I", "dummy", "--ignore-config", "--no-one-instance", "--play-and-exit", "--no-video-deco",
        "--no-video-title-show", "--no-audio", "--network-caching=300", "--rtsp-tcp", "--video-x=960", "--video-y=520",
        "--video-title=VELM Live - cam1", "rtsp://127.0.0.1:8554/cam1"}},
      {"VLC",
       "rtmp://127.0.0.1:1935/cam1",
       {"-I", "dummy", "--ignore-config", "--no-one-instance", "--play-and-exit", "--no-video-deco",
        "--no-video-title-show", "--no-audio", "--network-caching=300", "--video-x=960", "--video-y=520",
        "--video-title=VELM Live - cam1", "rtmp://127.0.0.1:1935/cam1"}},
      {"ffplay",
       "rtsp://127.0.0.1:8554/cam1",
       {"-fflags",
        "nobuffer",
        "-flags",
        "low_delay",
        "-framedrop",
        "-an",
        "-noborder",
        "-autoexit",
        "-left",
        "960",
        "-top",
        "520",
        "-x",
        "960",
        "-y",
        "520",
        "-window_title",
        "VELM Live - cam1",
        "-rtsp_transport",
        "tcp",
        "rtsp://127.0.0.1:8554/cam1"}},
      {"ffplay",
       "srt://127.0.0.1:8890?streamid=read:cam1",
       {"-fflags", "nobuffer", "-flags", "low_delay", "-framedrop", "-an", "-noborder", "-autoexit", "-left", "960",
        "-top", "520", "-x", "960", "-y", "520", "-window_title", "VELM Live - cam1",
        "srt://127.0.0.1:8890?streamid=read:cam1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(gridArgs(c.kind, c.url, title, r), c.want) << c.kind << " " << c.url;
}

TEST(GridURL, FirstServerThatIsOn) {
  auto c = conf::Conf::WithDefaults();
  c.RTSPAddress = ":8554";
  c.SRTAddress = ":8890";
  c.RTMPAddress = ":1935";
  auto url = gridURL(c, "cam1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->url, "rtsp://127.0.0.1:8554/cam1");
  EXPECT_EQ(url->proto, "rtsp");
  c.RTSP = false;
  EXPECT_EQ(gridURL(c, "cam1")->url, "srt://127.0.0.1:8890?streamid=read:cam1");
  EXPECT_EQ(gridURL(c, "cam1")->proto, "srt");
  c.SRT = false;
  EXPECT_EQ(gridURL(c, "cam1")->url, "rtmp://127.0.0.1:1935/cam1");
  EXPECT_EQ(gridURL(c, "cam1")->proto, "rtmp");
  c.RTMP = false;
  EXPECT_EQ(ErrorOf(gridURL(c, "cam1")), "the RTSP, SRT and RTMP servers are off: the RTSP server is off");
}

TEST(GridColumns, Checks) {
  struct tc {
    strings tiles;
    int columns;
    std::string err;
  };
  const std::vector<tc> cases = {
      {{"cam1"}, 1, ""},
      {{"cam1", "", "", "cam4"}, 2, ""},
      {{"a", "", "", "", "", "", "", "", ""}, 3, ""},
      {{"a", "b", "c"}, 0, "the layout must have 1, 4 or 9 tiles"},
      {{}, 0, "the layout must have 1, 4 or 9 tiles"},
      {{"", "", "", ""}, 0, "choose the streams of the tiles first"},
      {{"a/../b", "", "", ""}, 0, "invalid path name: "},
      {{"", "", "", "bad name?"}, 0, "invalid path name: "},
  };
  for (const auto& c : cases) {
    const auto got = gridColumns(c.tiles);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.columns);
    } else {
      EXPECT_TRUE(ErrorOf(got).starts_with(c.err)) << ErrorOf(got);
    }
  }
}

TEST(GridOpenRequest, Decode) {
  auto r = decodeGridOpen(R"({"tiles":["a","","b",""],"screen":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tiles, (strings{"a", "", "b", ""}));
  EXPECT_EQ(r->screen, 1);
  EXPECT_FALSE(decodeGridOpen(R"({"tiles":"a"})"));
  EXPECT_FALSE(decodeGridOpen(R"({"screen":"x"})"));
  EXPECT_FALSE(decodeGridOpen("[1]"));
  EXPECT_FALSE(decodeGridOpen("{"));
}

TEST(ScreenRectJSON, PrimaryOnlyWhenSet) {
  EXPECT_EQ(screenRectJSON({1, 2, 3, 4, false}).dump(), R"({"x":1,"y":2,"w":3,"h":4})");
  EXPECT_EQ(screenRectJSON({0, 0, 1920, 1080, true}).dump(), R"({"x":0,"y":0,"w":1920,"h":1080,"primary":true})");
}

}  // namespace
}  // namespace velm::dashboard
