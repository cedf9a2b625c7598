// The picture formats of the NDI output and the hardware decoders it may use.
//
// A path's "ndiFormat" names the picture that its NDI output sends: "source"
// (or empty) keeps the path's own size and rate, any other value must be the
// name of one of `Formats`. `ParseFormat` reads such a value; the
// configuration refuses a path whose value it does not accept. The global
// "ndiHardwareDecode" must be one of `HardwareDecoders`.
//
//   auto f = proto::ParseFormat("1080p5994");  // f->value().Width == 1920, 60000/1001
//   auto none = proto::ParseFormat("source");  // an empty optional: keep the source
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace velm::ndi::proto {

// A named picture format: size in pixels and frame rate as a fraction.
struct Format {
  std::string_view Name;
  int Width = 0;
  int Height = 0;
  int FrameRateN = 0;
  int FrameRateD = 1;

  friend bool operator==(const Format&, const Format&) = default;
};

// The 15 named formats, in the order in which they are offered.
[[nodiscard]] std::span<const Format> Formats();

// The accepted values of "ndiHardwareDecode": "auto", "d3d11va", "dxva2",
// "qsv", "cuda", "software".
[[nodiscard]] std::span<const std::string_view> HardwareDecoders();

// No format for "" and "source"; the format of that name otherwise. Fails
// with "invalid NDI format '%s', available are %s" (the text, then "source"
// and the 15 names joined by ", ").
[[nodiscard]] common::Result<std::optional<Format>> ParseFormat(std::string_view name);

}  // namespace velm::ndi::proto
