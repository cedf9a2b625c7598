/*
 * Exercises the slate picture check on generated image headers, and the slate route of a running
 * dashboard. Most route tests start the dashboard with bare paths, send requests, and then compare
 * three views of one upload: the file under "slates", the running configuration, and the text of
 * the configuration file. The dashboard must be started before the first request, and the expected
 * file names follow from slateBaseName.
 */
#include "internal/dashboard/slate_images.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "common/test_util.hpp"
#include "internal/dashboard/image_test_images.hpp"
#include "internal/dashboard/rec_routes_fixture.hpp"
#include "internal/dashboard/slatevideo.hpp"
#include "tests/support/file_text.hpp"

namespace velm::dashboard {
namespace {

namespace fs = std::filesystem;
using common::testing::ErrorOf;
using namespace testing;

// The two size cases subtract the length of a bare header, so the whole body is exactly 10485760
// bytes, still accepted, or 10485761, refused. A side of 0 is expected to count as an unreadable
// header and not as a size out of range, hence the format message for the damaged PNG.
TEST(SlateUpload, Checks) {
  const struct {
    std::string name;
    std::string body;
    const char* want;  // the extension, or the error
  } cases[] = {
      {"png 16", PNGHeader(16, 16), ".png"},
      {"png 8192", PNGHeader(8192, 8192), ".png"},
      {"jpeg", JPEGHeader(1920, 1080), ".jpg"},
      {"png 10 MiB", PNGHeader(64, 64, kMaxSlateImage - PNGHeader(64, 64, 0).size()), ".png"},
      {"one byte more", PNGHeader(64, 64, kMaxSlateImage + 1 - PNGHeader(64, 64, 0).size()),
       "the image is too big (10 MB at most)"},
      {"15 wide", PNGHeader(15, 100), "the image must be between 16x16 and 8192x8192 pixels"},
      {"8193 wide", PNGHeader(8193, 100), "the image must be between 16x16 and 8192x8192 pixels"},
      {"8193 high", JPEGHeader(100, 8193), "the image must be between 16x16 and 8192x8192 pixels"},
      {"webp", WebPHeader(640, 360), "the image must be a PNG or JPEG file"},
      {"gif", "GIF89a\x10\x00\x10\x00", "the image must be a PNG or JPEG file"},
      {"empty", "", "the image must be a PNG or JPEG file"},
      {"damaged png", PNGHeader(0, 16), "the image must be a PNG or JPEG file"},
  };
  for (const auto& c : cases) {
    auto got = checkSlateImage(c.body);
    // One column serves both outcomes: the extension of an accepted picture, or the message of a
    // refusal.
    EXPECT_EQ(got ? got->ext : ErrorOf(got), c.want) << c.name;
  }
}

class SlateImagesTest : public RecRoutesTest {
 protected:
  SlateImagesTest() : RecRoutesTest("dashboard_slate_images") {}
  // Three paths without settings of their own. "a/b" and "a_b" read the same once the slash is
  // replaced, which OneFilePerPath relies on.
  void StartPaths() { Start("paths:\n  cam:\n  a/b:\n  a_b:\n"); }
  std::string Slate(const std::string& name, const std::string& ext) { return d_.slateFile(name, ext); }
};

// A JPEG after a PNG replaces it; GET sends the stored bytes, whole or in
// part, never from a cache without asking.
TEST_F(SlateImagesTest, UploadReplaceAndShow) {
  StartPaths();
  const std::string png = PNGHeader(640, 360);
  // The body is the bare bytes of the picture, with no form around it; the path's name travels in
  // the query.
  auto r = Call("POST", "/api/streampaths/slate?name=cam", png);
  ASSERT_EQ(r.status, 200) << r.body;
  // "cam" has no character to replace, so its base name is the name itself, without a hash.
  const std::string pngFile = (dir_ / "slates" / "cam.png").string();
  EXPECT_EQ(Slate("cam", ".png"), pngFile);
  EXPECT_EQ(testsupport::FileText(pngFile), png);
  EXPECT_EQ(Running("cam").NDISlate, pngFile);
  // The setting must reach the configuration file as well as the running configuration.
  EXPECT_NE(testsupport::FileText(conf_).find("ndiSlate: \"" + pngFile + "\""), std::string::npos);

  r = Call("GET", "/api/streampaths/slate?name=cam&t=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("cache-control"), "no-cache");
  EXPECT_EQ(r.Header("content-type"), "image/png");
  EXPECT_EQ(r.body, png);
  // A PNG file starts with the byte 0x89 and then the letters "PNG", so bytes 1 to 3 are just
  // these letters.
  r = Fetch(d_.ListenAddress(), "GET", "/api/streampaths/slate?name=cam", {"Range: bytes=1-3"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "PNG");

  const std::string jpeg = JPEGHeader(1920, 1080);
  ASSERT_EQ(Call("POST", "/api/streampaths/slate?name=cam", jpeg).status, 200);
  const std::string jpegFile = (dir_ / "slates" / "cam.jpg").string();
  // The extension changed, so the new picture does not overwrite the old one; the upload has to
  // delete it.
  EXPECT_FALSE(fs::exists(pngFile));
  EXPECT_EQ(testsupport::FileText(jpegFile), jpeg);
  EXPECT_EQ(Running("cam").NDISlate, jpegFile);
  EXPECT_EQ(Call("GET", "/api/streampaths/slate?name=cam").Header("content-type"), "image/jpeg");
  // No temporary file stays behind.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "slates")) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1U);
}

// "a/b" and "a_b" keep a picture each.
TEST_F(SlateImagesTest, OneFilePerPath) {
  StartPaths();
  ASSERT_EQ(Call("POST", "/api/streampaths/slate?name=a_b", PNGHeader(100, 100)).status, 200);
  // "%2F" is the slash of "a/b", escaped for the query.
  ASSERT_EQ(Call("POST", "/api/streampaths/slate?name=a%2Fb", JPEGHeader(200, 200)).status, 200);
  EXPECT_EQ(Running("a_b").NDISlate, (dir_ / "slates" / "a_b.png").string());
  EXPECT_EQ(Running("a/b").NDISlate, (dir_ / "slates" / (slateBaseName("a/b") + ".jpg")).string());
  // The formats differ on purpose: with a shared base name the second upload would have removed
  // the first picture as its predecessor, and this read would fail.
  EXPECT_EQ(testsupport::FileText(Running("a_b").NDISlate), PNGHeader(100, 100));
  EXPECT_EQ(testsupport::FileText(Running("a/b").NDISlate), JPEGHeader(200, 200));
}

// Uploads of both formats at once for one path: one picture stays, and
// the setting names it.
TEST_F(SlateImagesTest, UploadsAtOnce) {
  StartPaths();
  // Which upload finishes last is left to chance, so several rounds give both orders an
  // opportunity to occur.
  for (int round = 0; round < 8; ++round) {
    auto png = std::async(std::launch::async,
                          [this] { return Call("POST", "/api/streampaths/slate?name=cam", PNGHeader(64, 64)).status; });
    auto jpeg = std::async(std::launch::async, [this] {
      return Call("POST", "/api/streampaths/slate?name=cam", JPEGHeader(64, 64)).status;
    });
    // Both answers are awaited before the folder is read; otherwise an upload still under way
    // could show its files.
    ASSERT_EQ(png.get(), 200);
    ASSERT_EQ(jpeg.get(), 200);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir_ / "slates")) left.push_back(e.path().string());
    // Either format may win. The comparison demands exactly one file, and that the setting holds
    // its path.
    ASSERT_EQ(left, std::vector<std::string>{Running("cam").NDISlate}) << round;
  }
}

// A path whose reconnecting slate is a video gets it made again from the
// new picture; when that fails the picture stays stored and in force.
TEST_F(SlateImagesTest, SlateVideoMadeAgain) {
  fs::create_directories(dir_ / "slates");
  // The name has the form B-offline-N.mp4 with N = 100, and the JSON file beside it has the shape
  // that Dashboard::savedSlateFormat reads back. Both are written before the start, because the
  // configuration names the video.
  const std::string video = (dir_ / "slates" / "cam-offline-100.mp4").string();
  std::ofstream(video) << "old";
  std::ofstream(dir_ / "slates" / "cam-offline.json") << R"({"tracks":[{"codec":"H264"}],"width":320,"height":240})";
  // An ffmpeg that does not exist makes the new video fail without depending on what the machine
  // has installed.
  Start("ndiFFmpegPath: /nonexistent/ffmpeg\npaths:\n  cam:\n    alwaysAvailable: yes\n    alwaysAvailableFile: " +
        video + "\n");
  auto r = Call("POST", "/api/streampaths/slate?name=cam", PNGHeader(64, 64));
  // The status reports the failed video, while the message tells that the picture itself was
  // stored.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.JSON().value("error", ""), "the image was saved, but ffmpeg not found at '/nonexistent/ffmpeg'");
  EXPECT_EQ(Running("cam").NDISlate, (dir_ / "slates" / "cam.png").string());
  EXPECT_EQ(testsupport::FileText(Running("cam").NDISlate), PNGHeader(64, 64));
  // The old video stays in force, since no new one was made to take its place.
  EXPECT_EQ(Running("cam").AlwaysAvailableFile, video);

  r = Call("POST", "/api/streampaths/slate?name=cam&remove=1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.JSON().value("error", ""), "ffmpeg not found at '/nonexistent/ffmpeg'");
  // The setting is cleared even though making the video again failed.
  EXPECT_EQ(Running("cam").NDISlate, "");
}

TEST_F(SlateImagesTest, RemoveAndRefusals) {
  StartPaths();
  ASSERT_EQ(Call("POST", "/api/streampaths/slate?name=cam", PNGHeader(64, 64)).status, 200);
  auto r = Call("POST", "/api/streampaths/slate?name=cam&remove=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Running("cam").NDISlate, "");
  EXPECT_EQ(testsupport::FileText(conf_).find("ndiSlate"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "slates" / "cam.png"));  // the picture stays
  // Removing a picture that is no longer set succeeds too.
  EXPECT_EQ(Call("POST", "/api/streampaths/slate?name=cam&remove=1").status, 200);

  // At this point "cam" has no slate set although cam.png is still on disk, so the first case
  // shows that GET goes by the setting and not by the file.
  const struct {
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* error;
  } cases[] = {
      {"GET", "/api/streampaths/slate?name=cam", "", 404, "no slate image"},
      {"GET", "/api/streampaths/slate?name=nope", "", 404, "no slate image"},
      {"POST", "/api/streampaths/slate?name=nope", PNGHeader(64, 64), 400, "path 'nope' not found"},
      {"POST", "/api/streampaths/slate?name=cam", WebPHeader(64, 64), 400, "the image must be a PNG or JPEG file"},
      {"POST", "/api/streampaths/slate?name=cam", "", 400, "the image must be a PNG or JPEG file"},
      {"POST", "/api/streampaths/slate?name=cam", PNGHeader(15, 100), 400,
       "the image must be between 16x16 and 8192x8192 pixels"},
      {"POST", "/api/streampaths/slate?name=cam", std::string(kMaxSlateImage + 1, 'x'), 400,
       "the image is too big (10 MB at most)"},
  };
  for (const auto& c : cases) {
    r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.JSON().value("error", ""), c.error) << c.target;
  }
  // None of the refused uploads may have changed the setting.
  EXPECT_EQ(Running("cam").NDISlate, "");

  // A setting that names a file that is gone.
  ASSERT_EQ(Call("POST", "/api/streampaths/slate?name=a_b", PNGHeader(64, 64)).status, 200);
  fs::remove(dir_ / "slates" / "a_b.png");
  EXPECT_EQ(Call("GET", "/api/streampaths/slate?name=a_b").status, 404);
}

}  // namespace
}  // namespace velm::dashboard
