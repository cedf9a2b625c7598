// The format and size of an uploaded picture, read from its header alone
// (the picture itself is never decoded): PNG, JPEG and WebP are known.
//
//   auto h = readImageHeader(bytes);   // {imageKind::JPEG, 1920, 1080}
//   if (!h) ...                        // "image: unknown format", "png: invalid header", ...
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace velm::dashboard {

enum class imageKind { PNG, JPEG, WebP };

struct imageHeader {
  imageKind Kind = imageKind::PNG;
  int Width = 0;
  int Height = 0;
  friend bool operator==(const imageHeader&, const imageHeader&) = default;
};

// The format by the signature and the size from the header. Errors:
// "image: unknown format" for other contents; "png: invalid header",
// "jpeg: invalid header" (no frame header before the image data, a marker
// or segment that runs past the end), "webp: invalid header" for damaged
// headers of the three (a PNG bit depth its colour type does not allow),
// "jpeg: unsupported frame" for JPEG frames other than 8-bit baseline,
// extended and progressive with Huffman coding (which the program's
// decoders read). Sizes are at least 1 by 1.
[[nodiscard]] common::Result<imageHeader> readImageHeader(std::span<const uint8_t> data);

}  // namespace velm::dashboard
