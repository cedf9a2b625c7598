// The assets of the slates, compiled in: the product logo (a 760x129 RGBA
// PNG with transparency, assets/slate_logo.png) and the bold and regular
// faces of DejaVu Sans (TrueType).
#pragma once

#include "common/bytes.hpp"

namespace velm::ndi::worker::assets {

[[nodiscard]] common::ByteView LogoPNG();
[[nodiscard]] common::ByteView FontBold();
[[nodiscard]] common::ByteView FontRegular();

}  // namespace velm::ndi::worker::assets
