// The portable part of the capture devices: the readers of ffmpeg's device
// listings and the format texts.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <set>

#include "common/format.hpp"
#include "platform/capture_devices.hpp"

namespace velm::platform {

namespace {

// The lines of a text; "\n" or "\r\n" ends a line.
std::vector<std::string_view> captureTextLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// A run of decimal digits at the start of `s` as a number; how many bytes
// it took (0 when there is none or it is too large).
size_t captureLeadingNumber(std::string_view s, int64_t& out) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') n++;
  if (n == 0 || std::from_chars(s.data(), s.data() + n, out).ec != std::errc()) return 0;
  return n;
}

}  // namespace

std::string FormatText(const CaptureMode& m) {
  std::string rate = common::Sprintf("%.2f", m.FPS);
  while (!rate.empty() && rate.back() == '0') rate.pop_back();
  if (!rate.empty() && rate.back() == '.') rate.pop_back();
  return common::Sprintf("%dx%d@%s", m.Width, m.Height, rate);
}

std::vector<std::string> SortFormats(const std::vector<CaptureMode>& modes) {
  struct entry {
    std::string text;
    int64_t pixels;
    double fps;
  };
  std::vector<entry> kept;
  std::set<std::string, std::less<>> seen;
  for (const auto& m : modes) {
    std::string text = FormatText(m);
    if (!seen.insert(text).second) continue;
    kept.push_back({std::move(text), int64_t{m.Width} * m.Height, m.FPS});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const entry& a, const entry& b) {
    if (a.pixels != b.pixels) return a.pixels > b.pixels;
    return a.fps > b.fps;
  });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto& e : kept) out.push_back(std::move(e.text));
  return out;
}

CaptureDeviceLists parseDevices(std::string_view text) {
  CaptureDeviceLists out;
  for (const std::string_view line : captureTextLines(text)) {
    if (line.find("Alternative name") != std::string_view::npos) continue;
    // The leftmost `"name" (kind)`: a name runs from a double quote to the
    // next one, so each double quote is tried as the opening one in turn.
    for (size_t open = line.find('"'); open != std::string_view::npos; open = line.find('"', open + 1)) {
      const size_t close = line.find('"', open + 1);
      if (close == std::string_view::npos) break;
      if (close == open + 1) continue;
      const std::string_view rest = line.substr(close + 1);
      const std::string name(line.substr(open + 1, close - open - 1));
      if (rest.starts_with(" (video)")) {
        out.Video.push_back(name);
      } else if (rest.starts_with(" (audio)")) {
        out.Audio.push_back(name);
      } else if (!rest.starts_with(" (none)")) {
        continue;
      }
      break;
    }
  }
  return out;
}

std::vector<std::string> parseFormats(std::string_view text) {
  static constexpr std::string_view kMax = "max s=";
  std::vector<CaptureMode> modes;
  for (size_t at = text.find(kMax); at != std::string_view::npos; at = text.find(kMax, at + 1)) {
    std::string_view s = text.substr(at + kMax.size());
    int64_t w = 0;
    int64_t h = 0;
    size_t n = captureLeadingNumber(s, w);
    if (n == 0 || n >= s.size() || s[n] != 'x') continue;
    s.remove_prefix(n + 1);
    n = captureLeadingNumber(s, h);
    if (n == 0) continue;
    s.remove_prefix(n);
    if (!s.starts_with(" fps=")) continue;
    s.remove_prefix(5);
    size_t r = 0;
    while (r < s.size() && ((s[r] >= '0' && s[r] <= '9') || s[r] == '.')) r++;
    if (r == 0 || w > INT32_MAX || h > INT32_MAX) continue;
    const double fps = std::strtod(std::string(s.substr(0, r)).c_str(), nullptr);
    modes.push_back({static_cast<int>(w), static_cast<int>(h), fps});
  }
  return SortFormats(modes);
}

std::vector<std::string> parsePulseSources(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string_view line : captureTextLines(text)) {
    if (line.size() < 3 || (line[0] != '*' && line[0] != ' ') || line[1] != ' ' || line[2] == ' ') continue;
    const std::string_view rest = line.substr(2);
    const size_t desc = rest.find(" [");
    if (desc == std::string_view::npos || desc == 0) continue;
    out.emplace_back(rest.substr(0, desc));
  }
  return out;
}

}  // namespace velm::platform
