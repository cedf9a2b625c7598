/*
 * Splits a capture text at its first "@" into a size and a rate, checks each part strictly and
 * leaves zero for a part that is absent.
 */
#include "internal/ndi/worker/capture_format.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "common/format.hpp"

namespace velm::ndi::worker {

namespace {

// A run of 1 to 5 decimal digits as a number; none otherwise.
bool smallNumber(std::string_view s, int& out) {
  // Five digits reach at most 99999, so the conversion cannot overflow an int.
  if (s.empty() || s.size() > 5) return false;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return std::from_chars(s.data(), s.data() + s.size(), out).ec == std::errc();
}

// Digits with at most one "." between digits: "30", "29.97".
bool decimalNumber(std::string_view s, double& out) {
  if (s.empty() || s.size() > 16) return false;
  size_t dot = std::string_view::npos;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '.' && dot == std::string_view::npos) {
      dot = i;
    } else if (s[i] < '0' || s[i] > '9') {
      return false;
    }
  }
  // Refuses ".5" and "30.". Without a dot, npos + 1 wraps to 0, which cannot equal the size of a
  // text that is not empty.
  if (dot == 0 || dot + 1 == s.size()) return false;
  out = std::strtod(std::string(s).c_str(), nullptr);
  return true;
}

}  // namespace

common::Result<CaptureFormat> ParseCaptureFormat(std::string_view text) {
  CaptureFormat f;
  if (text.empty()) return f;
  const size_t at = text.find('@');
  // Without "@", the position is npos and this takes the whole text.
  const std::string_view size = text.substr(0, at);
  // An empty size is accepted only before an "@": "@50" skips this block.
  if (!size.empty() || at == std::string_view::npos) {
    const size_t x = size.find('x');
    int w = 0;
    int h = 0;
    // The split is at the first "x", so "1920x1080x2" leaves "1080x2" as the height, which the
    // digit check refuses.
    if (x == std::string_view::npos || !smallNumber(size.substr(0, x), w) || !smallNumber(size.substr(x + 1), h) ||
        w < kMinCaptureSide || w > kMaxCaptureWidth || h < kMinCaptureSide || h > kMaxCaptureHeight) {
      return common::Fail(common::Sprintf("invalid size '%s': use for instance 1920x1080", size));
    }
    f.Width = w;
    f.Height = h;
  }
  if (at != std::string_view::npos) {
    const std::string_view rate = text.substr(at + 1);
    double fps = 0;
    if (!decimalNumber(rate, fps) || fps < kMinCaptureFPS || fps > kMaxCaptureFPS) {
      return common::Fail(common::Sprintf("invalid frame rate '%s'", rate));
    }
    f.FPS = fps;
  }
  return f;
}

}  // namespace velm::ndi::worker
