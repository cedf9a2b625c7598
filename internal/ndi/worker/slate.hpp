// The slate pictures of the worker and its previews for the rest of the
// server: a dark slate with the product logo and up to four lines of text,
// or an image of the operator's choosing with a bar of text at the bottom.
//
//   auto png = RenderSlatePNG(1280, 720, "Stage", "");   // "Reconnecting…" under the title
//   auto img = RenderSlatePNG(1280, 720, "Stage", "/srv/slates/stage.jpg");
//
// Every measure is given for a picture 1080 lines high and scaled by
// u = h/1080. Text is drawn with the two embedded faces (a bold and a
// regular sans-serif); images are scaled with a Catmull-Rom kernel.
// Pictures are RGBA, 8 bits per channel, alpha-premultiplied, rows of 4·w
// bytes. The faces and the logo are loaded once per process (loadAssets)
// and read-only from then on: every function here is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velm::ndi::worker {

struct RGBA {
  uint8_t R = 0;
  uint8_t G = 0;
  uint8_t B = 0;
  uint8_t A = 0;
};

inline constexpr RGBA colorAmber{245, 166, 35, 255};
inline constexpr RGBA colorBlue{77, 159, 255, 255};
inline constexpr RGBA colorWhite{255, 255, 255, 255};

// The largest slate image, in pixels (8192 x 8192).
inline constexpr int64_t slateImageMaxPixels = 67108864;

struct Picture {
  int W = 0;
  int H = 0;
  std::vector<uint8_t> Pix;  // 4·W·H bytes

  Picture() = default;
  Picture(int w, int h) : W(w), H(h), Pix(static_cast<size_t>(w) * static_cast<size_t>(h) * 4) {}
  [[nodiscard]] RGBA At(int x, int y) const {
    const uint8_t* p = &Pix[(static_cast<size_t>(y) * static_cast<size_t>(W) + static_cast<size_t>(x)) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// A rectangle from (X0, Y0) to (X1, Y1), the far edges excluded.
struct Rect {
  int X0 = 0;
  int Y0 = 0;
  int X1 = 0;
  int Y1 = 0;
  [[nodiscard]] int Dx() const { return X1 - X0; }
  [[nodiscard]] int Dy() const { return Y1 - Y0; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// What a slate says.
struct slateText {
  std::string Title;   // main line
  std::string Status;  // second line, in the accent colour
  std::string Detail;  // third line
  std::string Footer;  // small line at the bottom
  RGBA Accent;         // colour of Status
};

// An image loaded for a slate.
struct slateImage {
  std::string path;
  std::filesystem::file_time_type modTime;
  Picture img;
};

enum class Font { Bold, Regular };

// A face of one of the embedded fonts at `size` pixels to the em.
class FontFace {
 public:
  // The advance of s in whole pixels (each glyph's advance and kerning
  // rounded to the pixel grid). s is read as UTF-8, invalid bytes as "?".
  [[nodiscard]] int Width(std::string_view s) const;
  // Draws s with its baseline at `baseline`, starting at x, in a uniform
  // colour through the glyphs' coverage.
  void Draw(Picture& dst, std::string_view s, int x, int baseline, RGBA colour) const;

 private:
  friend FontFace face(Font font, double size);
  const void* info_ = nullptr;  // the font, shared
  float scale_ = 0;
};

// Parses the faces and decodes the logo, once per process.
void loadAssets();
[[nodiscard]] FontFace face(Font font, double size);

// s, or s cut to its first code points with "…" appended, to fit maxWidth
// pixels; "…" alone when nothing fits.
[[nodiscard]] std::string fitText(const FontFace& f, std::string_view s, int maxWidth);
// Draws s centred on cx; runs of bytes that are not UTF-8 show as one "?".
void drawCentered(Picture& dst, const FontFace& f, std::string_view s, int cx, int baseline, RGBA colour);

// The standard slate: gradient background, logo, title, status, detail and
// footer.
[[nodiscard]] Picture renderSlate(int w, int h, const slateText& t);

// Reads a PNG or JPEG image, recognised by its content: the file system's
// errors, "unable to read the slate image: %s", "the slate image is too big
// (%dx%d)" beyond slateImageMaxPixels.
[[nodiscard]] common::Result<slateImage> loadSlateImage(const std::string& path);
// The same from the file's bytes.
[[nodiscard]] common::Result<Picture> decodeSlateImage(const std::vector<uint8_t>& data);
// The largest rectangle of src's proportions inside dst, centred there.
[[nodiscard]] Rect fitRect(Rect dst, Rect src);
// The image fitted on black, with Status (and " · " Detail) on a dark bar at
// the bottom when there is text.
[[nodiscard]] Picture renderImageSlate(int w, int h, const Picture& image, const slateText& t);

// The slate of a lost feed as PNG: titled `label`, "Reconnecting…" in amber,
// the product name at the bottom; over the image at imagePath when it is
// not empty.
[[nodiscard]] common::Result<std::vector<uint8_t>> RenderSlatePNG(int w, int h, std::string_view label,
                                                                  const std::string& imagePath);
[[nodiscard]] common::Result<std::vector<uint8_t>> renderSlatePNG(int w, int h, const slateText& t,
                                                                  const std::string& imagePath);

// The PNG form of a picture (opaque pixels are written as they are).
[[nodiscard]] common::Result<std::vector<uint8_t>> encodePNG(const Picture& p);

}  // namespace velm::ndi::worker
