/*
 * Keeps the picture formats and decoder names in constant tables and finds a format by comparing
 * names one after another. The spans it hands out view static storage, so callers may hold them
 * for the whole run.
 */
#include "internal/ndi/proto/format.hpp"

#include <array>
#include <string>

#include "common/format.hpp"

namespace velm::ndi::proto {
namespace {

// Rates are fractions because 30000/1001 (about 29.97) has no exact decimal form. The array length
// must match the rows: with fewer rows, an entry with an empty name would be listed too.
constexpr std::array<Format, 15> kFormats = {{
    {"2160p30", 3840, 2160, 30, 1},
    {"2160p2997", 3840, 2160, 30000, 1001},
    {"2160p25", 3840, 2160, 25, 1},
    {"1080p60", 1920, 1080, 60, 1},
    {"1080p5994", 1920, 1080, 60000, 1001},
    {"1080p50", 1920, 1080, 50, 1},
    {"1080p30", 1920, 1080, 30, 1},
    {"1080p2997", 1920, 1080, 30000, 1001},
    {"1080p25", 1920, 1080, 25, 1},
    {"720p60", 1280, 720, 60, 1},
    {"720p5994", 1280, 720, 60000, 1001},
    {"720p50", 1280, 720, 50, 1},
    {"720p30", 1280, 720, 30, 1},
    {"720p2997", 1280, 720, 30000, 1001},
    {"720p25", 1280, 720, 25, 1},
}};

constexpr std::array<std::string_view, 6> kHardwareDecoders = {"auto", "d3d11va", "dxva2", "qsv", "cuda", "software"};

}  // namespace

std::span<const Format> Formats() { return kFormats; }

std::span<const std::string_view> HardwareDecoders() { return kHardwareDecoders; }

common::Result<std::optional<Format>> ParseFormat(std::string_view name) {
  if (name.empty() || name == "source") return std::optional<Format>();
  for (const Format& f : kFormats) {
    if (f.Name == name) return std::optional<Format>(f);
  }
  // Built from the table, so the error text follows its order.
  std::string available = "source";
  for (const Format& f : kFormats) {
    available += ", ";
    available += f.Name;
  }
  return common::Fail(common::Sprintf("invalid NDI format '%s', available are %s", name, available));
}

}  // namespace velm::ndi::proto
