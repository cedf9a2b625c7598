// PNG and JPEG pictures in memory, through libpng and libjpeg(-turbo): the
// slate images of the operator's choosing and the PNG previews.
//
//   auto size = imageSize(bytes);           // the header only: format, width, height
//   auto rgba = decodeImage(bytes, *size);  // straight (not premultiplied) RGBA, rows of 4·w bytes
//   auto png = encodePNGRGBA(w, h, pix);
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.hpp"

namespace velm::ndi::worker {

struct imageHeader {
  enum class Format { PNG, JPEG } Kind = Format::PNG;
  int Width = 0;
  int Height = 0;
};

// The format by the content's signature and the size from the header:
// "image: unknown format" for other contents, the decoder's message for a
// damaged header.
[[nodiscard]] common::Result<imageHeader> imageSize(const std::vector<uint8_t>& data);
// The whole picture as RGBA; the decoder's message when it is damaged.
[[nodiscard]] common::Result<std::vector<uint8_t>> decodeImage(const std::vector<uint8_t>& data,
                                                               const imageHeader& header);
// An RGBA picture (rows of 4·w bytes) as PNG.
[[nodiscard]] common::Result<std::vector<uint8_t>> encodePNGRGBA(int w, int h, const std::vector<uint8_t>& pix);

}  // namespace velm::ndi::worker
