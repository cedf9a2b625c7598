/*
 * Draws the slate pictures: a gradient with logo and text lines, or an image of the operator's
 * choosing with a caption bar. Pixels are premultiplied RGBA throughout; decoded images are
 * converted once, on entry, and the compositing helpers depend on it. Fonts and logo are loaded
 * once into a shared store that is only read afterwards. Layout is given in units of a 1080-line
 * picture and scaled by the real height. Text is measured, shortened to fit and then drawn
 * centred, with the PNG encoding as the last step.
 */
#include "internal/ndi/worker/slate.hpp"

#include <stb/stb_image_resize.h>
#include <stb/stb_truetype.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>

#include "common/format.hpp"
#include "common/utf8.hpp"
#include "internal/ndi/worker/image_codecs.hpp"
#include "internal/ndi/worker/slate_assets.hpp"
#include "platform/errno_text.hpp"

namespace velm::ndi::worker {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEllipsis = "\u2026";
constexpr RGBA kDetailColour{200, 206, 218, 255};
constexpr RGBA kFooterColour{152, 160, 176, 255};
constexpr RGBA kImageBarColour{0, 0, 0, 176};
// A slate image file larger than this is not read.
constexpr std::uintmax_t kMaxImageFileSize = 512u << 20;

// The font structs point into the font bytes rather than copying them, so those bytes must outlive
// this store. The logo stays empty if it does not decode, and the slate is then drawn without it.
struct Assets {
  stbtt_fontinfo bold{};
  stbtt_fontinfo regular{};
  std::optional<Picture> logo;
};

// Filled by loadAssets, which has to run before anything here is read.
Assets& assetsStore() {
  static Assets a;
  return a;
}

// Multiplies two values on a 0 to 255 scale, with 255 as one: 255 leaves the other value
// unchanged, and 128 by 128 gives (16384 + 127) / 255 = 64.
uint8_t mul8(unsigned a, unsigned b) { return static_cast<uint8_t>((a * b + 127) / 255); }

// Straight alpha to premultiplied, in place.
void premultiply(std::vector<uint8_t>& pix) {
  for (size_t i = 0; i + 3 < pix.size(); i += 4) {
    const unsigned a = pix[i + 3];
    if (a == 255) continue;
    pix[i] = mul8(pix[i], a);
    pix[i + 1] = mul8(pix[i + 1], a);
    pix[i + 2] = mul8(pix[i + 2], a);
  }
}

// Decodes PNG or JPEG bytes into a premultiplied picture, within the
// pixel limit.
common::Result<Picture> decode(const std::vector<uint8_t>& data) {
  auto h = imageSize(data);
  if (!h) return common::Fail(std::move(h.error()));
  // Checked on the header alone, before decodeImage allocates the pixels. The product is 64-bit
  // because 65536 x 65536 would overflow an int.
  if (h->Width <= 0 || h->Height <= 0 || static_cast<int64_t>(h->Width) * h->Height > slateImageMaxPixels) {
    return common::Fail(common::Sprintf("the slate image is too big (%dx%d)", h->Width, h->Height));
  }
  auto pix = decodeImage(data, *h);
  if (!pix) return common::Fail(std::move(pix.error()));
  Picture p;
  p.W = h->Width;
  p.H = h->Height;
  p.Pix = std::move(*pix);
  premultiply(p.Pix);
  return p;
}

// The picture scaled to w x h with a Catmull-Rom kernel.
Picture scaled(const Picture& src, int w, int h) {
  Picture out(w, h);
  // The arguments 4 and 3 are the channel count and the index of alpha. The flag tells the resizer
  // that colours are already multiplied by alpha, so it does not weight them again.
  stbir_resize_uint8_generic(src.Pix.data(), src.W, src.H, src.W * 4, out.Pix.data(), w, h, w * 4, 4, 3,
                             STBIR_FLAG_ALPHA_PREMULTIPLIED, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                             STBIR_COLORSPACE_LINEAR, nullptr);
  return out;
}

// src composited over dst with its top-left corner at (x, y).
void drawOver(Picture& dst, const Picture& src, int x, int y) {
  for (int sy = 0; sy < src.H; ++sy) {
    const int dy = y + sy;
    if (dy < 0 || dy >= dst.H) continue;
    for (int sx = 0; sx < src.W; ++sx) {
      const int dx = x + sx;
      if (dx < 0 || dx >= dst.W) continue;
      const uint8_t* s = &src.Pix[(static_cast<size_t>(sy) * static_cast<size_t>(src.W) + static_cast<size_t>(sx)) * 4];
      uint8_t* d = &dst.Pix[(static_cast<size_t>(dy) * static_cast<size_t>(dst.W) + static_cast<size_t>(dx)) * 4];
      // With premultiplied pixels, the result is the source plus what its alpha lets through of
      // the target. A source colour no greater than its alpha keeps the sum within 255.
      const unsigned keep = 255u - s[3];
      for (int c = 0; c < 4; ++c) d[c] = static_cast<uint8_t>(s[c] + mul8(d[c], keep));
    }
  }
}

// A uniform colour (premultiplied) over the rectangle, through `coverage`
// (0 to 255) at each pixel.
void blend(uint8_t* d, RGBA c, unsigned coverage) {
  // The colour's channels must already be multiplied by its alpha, as only coverage is applied to
  // them here. Alpha 176 in black at full coverage over opaque white keeps 79: each colour becomes
  // 79 and alpha 176 + 79 = 255.
  const unsigned a = mul8(c.A, coverage);
  const unsigned keep = 255u - a;
  d[0] = static_cast<uint8_t>(mul8(c.R, coverage) + mul8(d[0], keep));
  d[1] = static_cast<uint8_t>(mul8(c.G, coverage) + mul8(d[1], keep));
  d[2] = static_cast<uint8_t>(mul8(c.B, coverage) + mul8(d[2], keep));
  d[3] = static_cast<uint8_t>(a + mul8(d[3], keep));
}

void fillOver(Picture& dst, Rect r, RGBA c) {
  // Clipped to the picture; a rectangle wholly outside leaves the loops with nothing to do.
  r.X0 = std::max(r.X0, 0);
  r.Y0 = std::max(r.Y0, 0);
  r.X1 = std::min(r.X1, dst.W);
  r.Y1 = std::min(r.Y1, dst.H);
  for (int y = r.Y0; y < r.Y1; ++y) {
    for (int x = r.X0; x < r.X1; ++x) {
      blend(&dst.Pix[(static_cast<size_t>(y) * static_cast<size_t>(dst.W) + static_cast<size_t>(x)) * 4], c, 255);
    }
  }
}

// The code points of s; each run of bytes that are not UTF-8 becomes one "?".
std::u32string codePoints(std::string_view s) {
  std::u32string out;
  bool in_bad = false;
  while (!s.empty()) {
    auto [r, n] = common::DecodeRune(s);
    // The length tells a broken byte from a replacement character that is really in the text,
    // which takes three bytes. "a", two broken bytes and "b" give "a?b".
    const bool bad = r == common::RuneError && n == 1;
    if (bad) {
      if (!in_bad) out.push_back(U'?');
    } else {
      out.push_back(r);
    }
    in_bad = bad;
    s.remove_prefix(n);
  }
  return out;
}

std::string toUTF8(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) common::AppendRune(out, c);
  return out;
}

// Cuts the fraction off: 560 units at 720 lines are 373.3, so 373 pixels.
int unitOf(double v) { return static_cast<int>(v); }

}  // namespace

void loadAssets() {
  static std::once_flag once;
  // Threads that arrive during the first load wait here until it is finished.
  std::call_once(once, [] {
    Assets& a = assetsStore();
    const auto bold = assets::FontBold();
    const auto regular = assets::FontRegular();
    // The faces are part of the program: they always parse.
    (void)stbtt_InitFont(&a.bold, bold.data(), stbtt_GetFontOffsetForIndex(bold.data(), 0));
    (void)stbtt_InitFont(&a.regular, regular.data(), stbtt_GetFontOffsetForIndex(regular.data(), 0));
    const auto logo = assets::LogoPNG();
    if (auto p = decode(std::vector<uint8_t>(logo.data(), logo.data() + logo.size()))) a.logo = std::move(*p);
  });
}

// The face refers to the shared font rather than owning it, so it is cheap to make for each line
// of text. The size is the em in pixels, not the height from ascent to descent.
FontFace face(Font font, double size) {
  loadAssets();
  Assets& a = assetsStore();
  FontFace f;
  const stbtt_fontinfo* info = font == Font::Bold ? &a.bold : &a.regular;
  f.info_ = info;
  f.scale_ = stbtt_ScaleForMappingEmToPixels(info, static_cast<float>(size));
  return f;
}

// Adds up the same rounded kerning and advances by which Draw moves its pen. The two must stay in
// step, or centred text shifts and fitted text overruns its limit.
int FontFace::Width(std::string_view s) const {
  const auto* info = static_cast<const stbtt_fontinfo*>(info_);
  int width = 0;
  int prev = 0;
  for (char32_t c : codePoints(s)) {
    const int g = stbtt_FindGlyphIndex(info, static_cast<int>(c));
    // Zero stands both for the start of the text and for a character that the font lacks; neither
    // is kerned with what follows.
    if (prev != 0) width += static_cast<int>(std::lround(stbtt_GetGlyphKernAdvance(info, prev, g) * scale_));
    int advance = 0;
    int lsb = 0;
    stbtt_GetGlyphHMetrics(info, g, &advance, &lsb);
    width += static_cast<int>(std::lround(advance * scale_));
    prev = g;
  }
  return width;
}

void FontFace::Draw(Picture& dst, std::string_view s, int x, int baseline, RGBA colour) const {
  const auto* info = static_cast<const stbtt_fontinfo*>(info_);
  std::vector<uint8_t> glyph;
  int pen = x;
  int prev = 0;
  for (char32_t c : codePoints(s)) {
    const int g = stbtt_FindGlyphIndex(info, static_cast<int>(c));
    if (prev != 0) pen += static_cast<int>(std::lround(stbtt_GetGlyphKernAdvance(info, prev, g) * scale_));
    int x0 = 0;
    int y0 = 0;
    int x1 = 0;
    int y1 = 0;
    // The box is relative to the pen on the baseline with y pointing down, so y0 is negative for
    // the part above the baseline.
    stbtt_GetGlyphBitmapBox(info, g, scale_, scale_, &x0, &y0, &x1, &y1);
    const int gw = x1 - x0;
    const int gh = y1 - y0;
    // A space has an empty box: nothing is drawn, but the pen still advances below.
    if (gw > 0 && gh > 0) {
      glyph.assign(static_cast<size_t>(gw) * static_cast<size_t>(gh), 0);
      stbtt_MakeGlyphBitmap(info, glyph.data(), gw, gh, gw, scale_, scale_, g);
      for (int gy = 0; gy < gh; ++gy) {
        const int py = baseline + y0 + gy;
        if (py < 0 || py >= dst.H) continue;
        for (int gx = 0; gx < gw; ++gx) {
          const int px = pen + x0 + gx;
          const unsigned cov = glyph[static_cast<size_t>(gy) * static_cast<size_t>(gw) + static_cast<size_t>(gx)];
          // Glyphs that cross the edge are clipped pixel by pixel, so text may start or end
          // outside the picture.
          if (px < 0 || px >= dst.W || cov == 0) continue;
          blend(&dst.Pix[(static_cast<size_t>(py) * static_cast<size_t>(dst.W) + static_cast<size_t>(px)) * 4], colour,
                cov);
        }
      }
    }
    int advance = 0;
    int lsb = 0;
    stbtt_GetGlyphHMetrics(info, g, &advance, &lsb);
    pen += static_cast<int>(std::lround(advance * scale_));
    prev = g;
  }
}

// Cuts whole code points, so the result remains valid UTF-8. Text that fits comes back with broken
// bytes already replaced by "?".
std::string fitText(const FontFace& f, std::string_view s, int maxWidth) {
  const std::u32string cps = codePoints(s);
  std::string whole = toUTF8(cps);
  if (f.Width(whole) <= maxWidth) return whole;
  // For five code points this tries lengths 4 down to 1; for empty text the body does not run.
  for (size_t n = cps.size(); n-- > 1;) {
    std::u32string_view cut(cps.data(), n);
    while (!cut.empty() && cut.back() == U' ') cut.remove_suffix(1);
    std::string text = toUTF8(cut);
    text += kEllipsis;
    if (f.Width(text) <= maxWidth) return text;
  }
  // Last resort, returned even when the ellipsis alone is wider than maxWidth.
  return std::string(kEllipsis);
}

void drawCentered(Picture& dst, const FontFace& f, std::string_view s, int cx, int baseline, RGBA colour) {
  f.Draw(dst, s, cx - f.Width(s) / 2, baseline, colour);
}

Picture renderSlate(int w, int h, const slateText& t) {
  loadAssets();
  Picture p(w, h);
  // One layout unit in pixels: 1 at 1080 lines, 2 at 2160.
  const double u = h / 1080.0;
  const int cx = w / 2;
  // Leaves a margin of 80 units on each side.
  const int maxW = w - unitOf(160 * u);
  for (int y = 0; y < h; ++y) {
    // Runs from 0 at the top to just under 1, so each row has one colour, from (14, 17, 26) down
    // to almost (24, 29, 44).
    const double k = static_cast<double>(y) / h;
    const RGBA c{static_cast<uint8_t>(14 + 10 * k), static_cast<uint8_t>(17 + 12 * k),
                 static_cast<uint8_t>(26 + 18 * k), 255};
    uint8_t* row = &p.Pix[static_cast<size_t>(y) * static_cast<size_t>(w) * 4];
    for (int x = 0; x < w; ++x) {
      row[x * 4] = c.R;
      row[x * 4 + 1] = c.G;
      row[x * 4 + 2] = c.B;
      row[x * 4 + 3] = c.A;
    }
  }
  if (const auto& logo = assetsStore().logo; logo && logo->W > 0) {
    const int lw = unitOf(560 * u);
    const int lh = logo->H * lw / logo->W;
    // On a very small slate the logo can shrink to nothing and is then left out.
    if (lw > 0 && lh > 0) drawOver(p, scaled(*logo, lw, lh), cx - lw / 2, unitOf(150 * u));
  }
  // Baselines are fixed, so an empty text leaves a gap and the other lines do not move up.
  auto line = [&](Font font, double size, const std::string& s, int baseline, RGBA colour) {
    if (s.empty()) return;
    const FontFace f = face(font, size * u);
    drawCentered(p, f, fitText(f, s, maxW), cx, baseline, colour);
  };
  line(Font::Bold, 88, t.Title, unitOf(560 * u), colorWhite);
  line(Font::Bold, 54, t.Status, unitOf(660 * u), t.Accent);
  line(Font::Regular, 40, t.Detail, unitOf(730 * u), kDetailColour);
  line(Font::Regular, 28, t.Footer, h - unitOf(60 * u), kFooterColour);
  return p;
}

common::Result<Picture> decodeSlateImage(const std::vector<uint8_t>& data) {
  auto img = decode(data);
  // The size refusal is recognised by its opening words and passed on as it is. Rewording it in
  // decode means changing it here too.
  if (!img && !img.error().Message().starts_with("the slate image is too big")) {
    return common::Fail(common::Sprintf("unable to read the slate image: %s", img.error().Message()));
  }
  return img;
}

common::Result<slateImage> loadSlateImage(const std::string& path) {
  std::error_code ec;
  // Taken before the contents are read, so a file rewritten in between is kept with the older
  // time, not paired with a time newer than its data.
  const auto mod = fs::last_write_time(path, ec);
  if (ec) return common::Fail(common::Sprintf("stat %s: %s", path, platform::ErrnoText(ec.value())));
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Fail(common::Sprintf("open %s: %s", path, platform::ErrnoText(errno)));
  const auto size = fs::file_size(path, ec);
  if (ec) return common::Fail(common::Sprintf("stat %s: %s", path, platform::ErrnoText(ec.value())));
  // Refused before the buffer of that size is allocated.
  if (size > kMaxImageFileSize) return common::Fail("unable to read the slate image: the file is too large");
  std::vector<uint8_t> data(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (static_cast<size_t>(in.gcount()) != data.size()) {
    return common::Fail(common::Sprintf("read %s: %s", path, platform::ErrnoText(errno)));
  }

  auto img = decodeSlateImage(data);
  if (!img) return common::Fail(std::move(img.error()));
  return slateImage{.path = path, .modTime = mod, .img = std::move(*img)};
}

// The largest rectangle with src's proportions that fits in dst, centred. For 4000x3000 in
// 1920x1080, full width would need 1440 lines, so the height is held to 1080 and the width becomes
// 1440, starting at x = 240. src must have a width, as it is divided by.
Rect fitRect(Rect dst, Rect src) {
  const int sw = src.Dx();
  const int sh = src.Dy();
  const int dw = dst.Dx();
  const int dh = dst.Dy();
  int hh = static_cast<int>(static_cast<int64_t>(sh) * dw / sw);
  int ww = dw;
  if (dh < hh) {
    ww = static_cast<int>(static_cast<int64_t>(sw) * dh / sh);
    hh = dh;
  }
  const int x0 = dst.X0 + (dw - ww) / 2;
  const int y0 = dst.Y0 + (dh - hh) / 2;
  return {x0, y0, x0 + ww, y0 + hh};
}

Picture renderImageSlate(int w, int h, const Picture& image, const slateText& t) {
  loadAssets();
  Picture p(w, h);
  // New pixels are taken as zero, so setting alpha alone gives opaque black, which shows as bars
  // beside an image of other proportions.
  for (size_t i = 3; i < p.Pix.size(); i += 4) p.Pix[i] = 255;  // black
  if (image.W > 0 && image.H > 0) {
    const Rect r = fitRect({0, 0, w, h}, {0, 0, image.W, image.H});
    if (r.Dx() > 0 && r.Dy() > 0) drawOver(p, scaled(image, r.Dx(), r.Dy()), r.X0, r.Y0);
  }
  std::string text = t.Status;
  if (!t.Detail.empty()) text += " \u00b7 " + t.Detail;
  if (!text.empty()) {
    const double u = h / 1080.0;
    // The bar covers the lowest 150 units: at 1080 lines it starts at 930, with the text baseline
    // at 990.
    const int b = h - unitOf(150 * u);
    fillOver(p, {0, b, w, h}, kImageBarColour);
    const FontFace f = face(Font::Bold, 36 * u);
    drawCentered(p, f, fitText(f, text, w - unitOf(160 * u)), w / 2, b + unitOf(60 * u), t.Accent);
  }
  return p;
}

// The encoder expects straight alpha. Both slate renderers produce opaque pictures, where straight
// and premultiplied values are the same.
common::Result<std::vector<uint8_t>> encodePNG(const Picture& p) { return encodePNGRGBA(p.W, p.H, p.Pix); }

common::Result<std::vector<uint8_t>> renderSlatePNG(int w, int h, const slateText& t, const std::string& imagePath) {
  Picture p;
  if (!imagePath.empty()) {
    auto img = loadSlateImage(imagePath);
    // An image that cannot be loaded fails the call; the plain slate is not drawn in its place.
    if (!img) return common::Fail(std::move(img.error()));
    p = renderImageSlate(w, h, img->img, t);
  } else {
    p = renderSlate(w, h, t);
  }
  return encodePNG(p);
}

// With an image, only the status is shown: renderImageSlate does not use the title or the footer.
// The detail is left empty, so neither slate draws one.
common::Result<std::vector<uint8_t>> RenderSlatePNG(int w, int h, std::string_view label,
                                                    const std::string& imagePath) {
  slateText t;
  t.Title = std::string(label);
  t.Status = "Reconnecting\u2026";
  t.Footer = "VELM Live";
  t.Accent = colorAmber;
  return renderSlatePNG(w, h, t, imagePath);
}

}  // namespace velm::ndi::worker
