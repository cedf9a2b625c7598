#include "internal/ndi/worker/slate.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/test_util.hpp"
#include "tests/support/source_dir.hpp"
#include "tests/support/temp_dir.hpp"

namespace velm::ndi::worker {
namespace {

using common::testing::ErrorOf;

Picture DecodePNG(const std::vector<uint8_t>& png) {
  auto p = decodeSlateImage(png);
  EXPECT_TRUE(p) << ErrorOf(p);
  return p ? std::move(*p) : Picture();
}

// A PNG chunk with its CRC-32 (ISO 3309, over the type and the data).
void Chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  const uint32_t n = static_cast<uint32_t>(data.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : body) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  out.insert(out.end(), body.begin(), body.end());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
}

// Pixels of the rows [y0, y1) that are close to the colour.
int CountNear(const Picture& p, int y0, int y1, RGBA c, int x0 = 0, int x1 = -1) {
  if (x1 < 0) x1 = p.W;
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const RGBA v = p.At(x, y);
      if (std::abs(v.R - c.R) < 24 && std::abs(v.G - c.G) < 24 && std::abs(v.B - c.B) < 24) ++n;
    }
  }
  return n;
}

void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class Slate : public testsupport::InTempDir {
 protected:
  Slate() : InTempDir("ndi_slate") {}
};

// The standard slate at 1280x720 (u = 2/3): the gradient behind, the title
// in white around its baseline at 373, "Reconnecting…" in amber around 440,
// the product name at the bottom, the logo above the title.
TEST_F(Slate, StandardSlate) {
  auto png = RenderSlatePNG(1280, 720, "Stage camera", "");
  ASSERT_TRUE(png) << ErrorOf(png);
  const Picture p = DecodePNG(*png);
  ASSERT_EQ(p.W, 1280);
  ASSERT_EQ(p.H, 720);
  EXPECT_EQ(p.At(0, 0).R, 14);
  EXPECT_EQ(p.At(0, 0).G, 17);
  EXPECT_EQ(p.At(0, 0).B, 26);
  EXPECT_EQ(p.At(1279, 719).B, 26 + 17);  // lighter at the bottom
  EXPECT_GT(CountNear(p, 320, 380, colorWhite), 500);
  EXPECT_GT(CountNear(p, 405, 445, colorAmber, 400, 880), 300);
  EXPECT_GT(CountNear(p, 660, 690, {152, 160, 176, 255}), 50);
  EXPECT_GT(CountNear(p, 100, 186, colorWhite), 300);  // the logo's words
  EXPECT_EQ(CountNear(p, 0, 90, colorWhite), 0);
}

TEST(FitText, ShortensWithEllipsis) {
  const FontFace f = face(Font::Bold, 40);
  EXPECT_EQ(fitText(f, "Stage", 1000), "Stage");
  EXPECT_EQ(fitText(f, "", 0), "");
  const std::string cut = fitText(f, "Camera of the main stage", f.Width("Camera of the"));
  EXPECT_LE(f.Width(cut), f.Width("Camera of the"));
  EXPECT_TRUE(cut.ends_with("\u2026")) << cut;
  EXPECT_FALSE(cut.ends_with(" \u2026")) << cut;
  EXPECT_EQ(fitText(f, "Wide", 1), "\u2026");
  // Bytes that are no UTF-8 are measured and drawn as one "?".
  EXPECT_EQ(fitText(f,
                    "a\xff\xfe"
                    "b",
                    1000),
            "a?b");
}

TEST(FitRect, CentresTheLargestFit) {
  struct Case {
    Rect dst, src, want;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, {0, 0, 1000, 1000}, {420, 0, 1500, 1080}},
      {{0, 0, 1280, 720}, {0, 0, 400, 100}, {0, 200, 1280, 520}},
      {{10, 20, 110, 120}, {0, 0, 50, 50}, {10, 20, 110, 120}},
  };
  for (const auto& c : cases) EXPECT_EQ(fitRect(c.dst, c.src), c.want);
}

// An image slate: the picture fitted on black, the status on a dark bar at
// the bottom in amber.
TEST_F(Slate, ImageSlate) {
  Picture red(400, 100);
  for (size_t i = 0; i < red.Pix.size(); i += 4) {
    red.Pix[i] = 220;
    red.Pix[i + 3] = 255;
  }
  auto png = encodePNG(red);
  ASSERT_TRUE(png) << ErrorOf(png);
  Write("red.png", *png);
  auto out = RenderSlatePNG(1280, 720, "ignored title", "red.png");
  ASSERT_TRUE(out) << ErrorOf(out);
  const Picture p = DecodePNG(*out);
  ASSERT_EQ(p.W, 1280);
  EXPECT_EQ(CountNear(p, 0, 190, {0, 0, 0, 255}), 1280 * 190);      // above the fitted image
  EXPECT_EQ(CountNear(p, 210, 510, {220, 0, 0, 255}), 1280 * 300);  // the image, 1280x320 at y = 200
  EXPECT_GT(CountNear(p, 640, 720, colorAmber), 200);               // "Reconnecting…" on the bar
  EXPECT_EQ(CountNear(p, 0, 720, colorWhite), 0);                   // no title
}

// Both readers: a JPEG and a PNG of ffmpeg's test picture.
TEST(SlateImage, ReadsJPEGAndPNG) {
  struct Case {
    const char* file;
    int w, h;
  };
  for (const Case& c : {Case{"fuzz/corpus/slate_image_fuzz/small.jpg", 64, 36},
                        Case{"fuzz/corpus/slate_image_fuzz/small.png", 48, 27}}) {
    const std::string text = testsupport::ReadSourceFile(c.file);
    auto p = decodeSlateImage(std::vector<uint8_t>(text.begin(), text.end()));
    ASSERT_TRUE(p) << c.file << ": " << ErrorOf(p);
    EXPECT_EQ(p->W, c.w);
    EXPECT_EQ(p->H, c.h);
    EXPECT_EQ(p->At(0, 0).A, 255);
  }
}

TEST_F(Slate, ImageErrors) {
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, ';'};
  Write("x.gif", gif);
  // The header of a 9000x8000 PNG, without its pictures: the size is
  // refused before anything is decoded.
  std::vector<uint8_t> big = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Chunk(big, "IHDR", {0, 0, 0x23, 0x28, 0, 0, 0x1f, 0x40, 8, 6, 0, 0, 0});
  Chunk(big, "IDAT", {});
  Write("big.png", big);
  Write("cut.png", {0x89, 'P', 'N', 'G'});
  std::vector<uint8_t> damaged(big.begin(), big.begin() + 20);
  Write("damaged.png", damaged);
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"missing.png", "stat missing.png: no such file or directory"},
      {"x.gif", "unable to read the slate image: image: unknown format"},
      {"big.png", "the slate image is too big (9000x8000)"},
      {"cut.png", "unable to read the slate image: image: unknown format"},
      {"damaged.png", "unable to read the slate image: read beyond end of data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(loadSlateImage(c.path)), c.want) << c.path;
    EXPECT_EQ(ErrorOf(RenderSlatePNG(640, 360, "x", c.path)), c.want) << c.path;
  }
}

}  // namespace
}  // namespace velm::ndi::worker
