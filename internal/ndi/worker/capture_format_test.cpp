/*
 * Runs a table of capture texts through the parser, comparing either the three parsed values or
 * the exact error message. The accepted rows include both ends of the allowed ranges, and the
 * refused ones step just outside them.
 */
#include "internal/ndi/worker/capture_format.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velm::ndi::worker {
namespace {

TEST(ParseCaptureFormat, Cases) {
  // An empty err marks a text that must parse; otherwise the numbers in the row are not looked at.
  struct tc {
    std::string text;
    int w, h;
    double fps;
    std::string err;
  };
  // Where both parts are present, the message quotes only the failing one: "8x8@30" reports '8x8'
  // without the rate, and "1920x1080@30@30" reports '30@30' because the split is at the first "@".
  const tc cases[] = {
      {"", 0, 0, 0, ""},
      {"1920x1080@30", 1920, 1080, 30, ""},
      {"1920x1080@29.97", 1920, 1080, 29.97, ""},
      {"1280x720", 1280, 720, 0, ""},
      {"@50", 0, 0, 50, ""},
      {"16x16@1", 16, 16, 1, ""},
      {"7680x4320@240", 7680, 4320, 240, ""},
      {"8x8@30", 0, 0, 0, "invalid size '8x8': use for instance 1920x1080"},
      {"15x16", 0, 0, 0, "invalid size '15x16': use for instance 1920x1080"},
      {"7681x4320", 0, 0, 0, "invalid size '7681x4320': use for instance 1920x1080"},
      {"7680x4321", 0, 0, 0, "invalid size '7680x4321': use for instance 1920x1080"},
      {"1920X1080", 0, 0, 0, "invalid size '1920X1080': use for instance 1920x1080"},
      {"1920x", 0, 0, 0, "invalid size '1920x': use for instance 1920x1080"},
      {"-1920x1080", 0, 0, 0, "invalid size '-1920x1080': use for instance 1920x1080"},
      {"1920x1080x2@30", 0, 0, 0, "invalid size '1920x1080x2': use for instance 1920x1080"},
      {"1920x1080@", 0, 0, 0, "invalid frame rate ''"},
      {"1920x1080@0.5", 0, 0, 0, "invalid frame rate '0.5'"},
      {"1920x1080@240.01", 0, 0, 0, "invalid frame rate '240.01'"},
      {"1920x1080@1e2", 0, 0, 0, "invalid frame rate '1e2'"},
      {"1920x1080@30.", 0, 0, 0, "invalid frame rate '30.'"},
      {"1920x1080@.5", 0, 0, 0, "invalid frame rate '.5'"},
      {"1920x1080@30@30", 0, 0, 0, "invalid frame rate '30@30'"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure, as all rows share the same assertions.
    SCOPED_TRACE(c.text);
    auto f = ParseCaptureFormat(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->Width, c.w);
    EXPECT_EQ(f->Height, c.h);
    EXPECT_DOUBLE_EQ(f->FPS, c.fps);
  }
}

}  // namespace
}  // namespace velm::ndi::worker
