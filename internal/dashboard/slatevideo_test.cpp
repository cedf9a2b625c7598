#include "internal/dashboard/slatevideo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "common/test_util.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::dashboard {
namespace {

using common::testing::ErrorOf;

defs::APIPathTrack H264(int w, int h) {
  defs::APIPathTrackCodecPropsH264 p;
  p.Width = w;
  p.Height = h;
  return {.Codec = "H264", .CodecProps = p};
}
defs::APIPathTrack H265(int w, int h) {
  defs::APIPathTrackCodecPropsH265 p;
  p.Width = w;
  p.Height = h;
  return {.Codec = "H265", .CodecProps = p};
}
defs::APIPathTrack AAC(int rate, int channels) {
  return {.Codec = "MPEG-4 Audio", .CodecProps = defs::APIPathTrackCodecPropsMPEG4Audio{rate, channels}};
}
defs::APIPathTrack Opus(int channels) {
  return {.Codec = "Opus", .CodecProps = defs::APIPathTrackCodecPropsOpus{channels}};
}
defs::APIPathTrack Other(std::string codec, defs::APIPathTrackCodecProps p = {}) {
  return {.Codec = codec, .CodecProps = p};
}

TEST(SlateFormat, OfTheFeed) {
  auto f = slateFormatOf({H264(1920, 1080), AAC(44100, 2)});
  ASSERT_TRUE(f) << ErrorOf(f);
  EXPECT_EQ(
      f->MarshalJSON().dump(),
      R"({"tracks":[{"codec":"H264"},{"codec":"AAC","sampleRate":44100,"channels":2}],"width":1920,"height":1080})");
  EXPECT_EQ(f->describe(), "H264 1920x1080, AAC 44100 Hz 2ch");
  EXPECT_EQ(slateFormat::UnmarshalJSON(f->MarshalJSON().dump()), *f);

  f = slateFormatOf({H265(1281, 721)});
  ASSERT_TRUE(f) << ErrorOf(f);
  EXPECT_EQ(f->Width, 1280);
  EXPECT_EQ(f->Height, 720);
  f = slateFormatOf({Opus(2), H264(640, 360)});
  ASSERT_TRUE(f) << ErrorOf(f);
  EXPECT_EQ(f->describe(), "Opus 48000 Hz 2ch, H264 640x360");

  struct Case {
    std::vector<defs::APIPathTrack> tracks;
    std::string want;
  };
  const Case refused[] = {
      {{H264(640, 360), H264(640, 360)}, "the feed must contain one H264 or H265 video track"},
      {{AAC(48000, 2)}, "the feed must contain one H264 or H265 video track"},
      {{Other("VP9", defs::APIPathTrackCodecPropsVP9{}), AAC(48000, 2)}, "the feed contains a VP9 track"},
      {{H264(640, 360), Other("G711", defs::APIPathTrackCodecPropsG711{})}, "the feed contains a G711 track"},
      {{H264(640, 360), AAC(48000, 2), Opus(2)}, "the feed contains more than one audio track"},
      {{H264(0, 0)}, "unknown size of the video"},
      {{H264(8194, 720)}, "unknown size of the video"},
  };
  for (const auto& c : refused) EXPECT_EQ(ErrorOf(slateFormatOf(c.tracks)), c.want);
}

TEST(SlateFormat, FfmpegArguments) {
  slateFormat f{.Tracks = {{"AAC", 44100, 2}, {"H264"}}, .Width = 1280, .Height = 720};
  const std::vector<std::string> want = {
      "-hide_banner", "-loglevel",
      "error",        "-y",
      "-loop",        "1",
      "-framerate",   "30",
      "-i",           "p.png",
      "-f",           "lavfi",
      "-i",           "anullsrc=r=44100:cl=mono",
      "-map",         "1:a",
      "-map",         "0:v",
      "-t",           "2",
      "-vf",          "scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:(ow-iw)/2:(oh-ih)/2",
      "-pix_fmt",     "yuv420p",
      "-c:v",         "libx264",
      "-b:v",         "4M",
      "-g",           "30",
      "-bf",          "0",
      "-c:a",         "aac",
      "-b:a",         "128k",
      "-ar",          "44100",
      "-ac",          "2",
      "-f",           "mp4",
      "o.mp4"};
  EXPECT_EQ(slateVideoArgs(f, "p.png", "o.mp4", "libx264"), want);

  // Video only: one input, one map, no audio options; a hardware encoder
  // takes NV12.
  f = slateFormat{.Tracks = {{"H265"}}, .Width = 640, .Height = 360};
  const auto args = slateVideoArgs(f, "p.png", "o.mp4", "hevc_nvenc");
  EXPECT_EQ(std::count(args.begin(), args.end(), "-i"), 1);
  EXPECT_EQ(std::count(args.begin(), args.end(), "-map"), 1);
  EXPECT_EQ(std::count(args.begin(), args.end(), "-c:a"), 0);
  EXPECT_NE(std::find(args.begin(), args.end(), "nv12"), args.end());
}

// One file per path: a name with a replaced character is marked with a
// hash of the exact name, which no name kept as it is can carry.
TEST(SlateFormat, BaseName) {
  EXPECT_EQ(slateBaseName("cam 1"), "cam_1.e7cc2dcf");
  EXPECT_EQ(slateBaseName("cam_1"), "cam_1");
  EXPECT_EQ(slateBaseName("site/Nord-2"), "site_Nord-2.085a3d51");
  EXPECT_EQ(slateBaseName("caf\u00e9\u2603"), "caf__.bfe45918");
  EXPECT_EQ(slateBaseName("../x"), "___x.5c237dda");
  EXPECT_EQ(slateBaseName("a/b"), "a_b.3a8e75c1");
  EXPECT_NE(slateBaseName("a/b"), slateBaseName("a_b"));
  EXPECT_NE(slateBaseName("a/b"), slateBaseName("a b"));
  // "cam-offline.png" is the picture that the path "cam" renders.
  EXPECT_EQ(slateBaseName("cam-offline"), "cam-offline.68b4e40a");
  EXPECT_EQ(slateBaseName("cam-offline-2"), "cam-offline-2");
}

// A path's tidy-up removes its own videos only, not those of a path whose
// name begins like its files.
class SlateFiles : public testsupport::InTempDir {
 protected:
  SlateFiles() : InTempDir("slate_files") {}
};

TEST_F(SlateFiles, TidyUpKeepsOtherPathsVideos) {
  Dashboard d;
  d.ConfPath = (dir_ / "velmlive.yml").string();
  std::filesystem::create_directories(dir_ / "slates");
  const std::vector<std::string> files = {"cam-offline-100.mp4", "cam-offline-101.mp4", "cam-offline-2-offline-5.mp4",
                                          "cam-offline-x.mp4",   "cam-offline.json",    "cam.png"};
  for (const auto& f : files) std::ofstream(dir_ / "slates" / f) << "x";
  d.removeSlateVideos("cam", d.slateFile("cam", "-offline-101.mp4"));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "slates")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"cam-offline-101.mp4", "cam-offline-2-offline-5.mp4", "cam-offline-x.mp4",
                                            "cam-offline.json", "cam.png"}));
}

TEST(PlaceholderTracks, FromTheFeed) {
  auto t = placeholderTracks({H264(1280, 720), AAC(44100, 2)});
  ASSERT_TRUE(t) << ErrorOf(t);
  EXPECT_EQ(*t,
            nlohmann::json::parse(R"([{"codec":"H264"},{"codec":"MPEG4Audio","sampleRate":44100,"channelCount":2}])"));
  t = placeholderTracks({Other("VP9", defs::APIPathTrackCodecPropsVP9{}),
                         Other("G711", defs::APIPathTrackCodecPropsG711{true, 8000, 1}),
                         Other("LPCM", defs::APIPathTrackCodecPropsLPCM{16, 48000, 2})});
  ASSERT_TRUE(t) << ErrorOf(t);
  EXPECT_EQ(*t, nlohmann::json::parse(R"([{"codec":"VP9"},
      {"codec":"G711","sampleRate":8000,"channelCount":1,"muLaw":true},
      {"codec":"LPCM","sampleRate":48000,"channelCount":2}])"));

  EXPECT_EQ(ErrorOf(placeholderTracks({})), "the feed has no tracks");
  EXPECT_EQ(ErrorOf(placeholderTracks({H264(640, 360), Other("AC3", defs::APIPathTrackCodecPropsAC3{48000, 2})})),
            "the feed contains a AC3 track, that is not supported by the reconnecting slate");
  EXPECT_EQ(ErrorOf(placeholderTracks({Other("LPCM", defs::APIPathTrackCodecPropsLPCM{24, 48000, 2})})),
            "LPCM audio with 24 bits is not supported by the reconnecting slate");
}

TEST(PlaceholderRequest, Decodes) {
  auto r = decodePlaceholderRequest(R"({"name":"cam","enabled":true,"other":1})");
  ASSERT_TRUE(r) << ErrorOf(r);
  EXPECT_EQ(r->name, "cam");
  EXPECT_TRUE(r->enabled);
  EXPECT_FALSE(decodePlaceholderRequest(R"({"name":"cam","enabled":"yes"})"));
  EXPECT_FALSE(decodePlaceholderRequest("{"));
}

}  // namespace
}  // namespace velm::dashboard
