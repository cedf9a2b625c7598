// QR codes as PNG pictures, through libqrencode (the symbol) and libpng
// (the picture): the outputs page's stream links, and any page that shows
// a link for a phone to pick up.
//
//   auto png = qrPNG("rtsp://192.168.1.20:8554/cam", 280);   // black on white, with its quiet zone
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace velm::dashboard {

// The text as a QR code of the medium error-correction level (15 %), in
// byte mode, drawn as a square PNG of `size` x `size` pixels: every module
// the same whole number of pixels, with a quiet zone of four modules (or
// what is left of it when the size is tight) and the symbol centred.
// Fails with "qrencode: %s" (the text is too long for a QR code, or the
// encoder's error), "the picture is too small for the code" when not even
// one pixel per module fits, or the PNG encoder's error.
[[nodiscard]] common::Result<std::vector<uint8_t>> qrPNG(std::string_view text, int size);

}  // namespace velm::dashboard
