#include "internal/dashboard/image_header.hpp"

#include <array>
#include <cstring>

namespace velm::dashboard {

namespace {

constexpr std::array<uint8_t, 8> kPNGSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint32_t be32(std::span<const uint8_t> d, size_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) | uint32_t{d[at + 3]};
}
uint16_t be16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>((d[at] << 8) | d[at + 1]); }
uint32_t le24(std::span<const uint8_t> d, size_t at) {
  return uint32_t{d[at]} | (uint32_t{d[at + 1]} << 8) | (uint32_t{d[at + 2]} << 16);
}
uint16_t le16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] | (d[at + 1] << 8)); }

bool startsWith(std::span<const uint8_t> d, size_t at, std::string_view text) {
  return d.size() >= at + text.size() && std::memcmp(d.data() + at, text.data(), text.size()) == 0;
}

common::Result<imageHeader> pngHeader(std::span<const uint8_t> d) {
  // The first chunk is IHDR: length 13, then width, height, bit depth,
  // colour type, compression, filter and interlace methods.
  if (d.size() < 29 || be32(d, 8) != 13 || !startsWith(d, 12, "IHDR")) return common::Fail("png: invalid header");
  const uint32_t w = be32(d, 16);
  const uint32_t h = be32(d, 20);
  if (w == 0 || h == 0 || w > 0x7FFFFFFF || h > 0x7FFFFFFF) return common::Fail("png: invalid header");
  // The bit depths each colour type allows, and the two interlace methods.
  const uint8_t depth = d[24];
  const uint8_t colour = d[25];
  const bool oneOf = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
  const bool valid = (colour == 0 && oneOf) || (colour == 3 && oneOf && depth <= 8) ||
                     ((colour == 2 || colour == 4 || colour == 6) && (depth == 8 || depth == 16));
  if (!valid || d[26] != 0 || d[27] != 0 || d[28] > 1) return common::Fail("png: invalid header");
  return imageHeader{imageKind::PNG, static_cast<int>(w), static_cast<int>(h)};
}

// The start-of-frame markers (not DHT C4, JPG C8 or DAC CC). Of them the
// program's decoders read 8-bit baseline, extended and progressive frames
// with Huffman coding (C0, C1, C2).
bool isFrameMarker(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }
bool isReadableFrame(uint8_t m) { return m == 0xC0 || m == 0xC1 || m == 0xC2; }

common::Result<imageHeader> jpegHeader(std::span<const uint8_t> d) {
  const common::Error bad("jpeg: invalid header");
  size_t at = 2;  // after SOI
  for (;;) {
    if (at >= d.size() || d[at] != 0xFF) return common::Fail(bad);
    while (at < d.size() && d[at] == 0xFF) ++at;  // fill bytes
    if (at >= d.size()) return common::Fail(bad);
    const uint8_t marker = d[at++];
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no segment
    if (marker == 0xD9 || marker == 0xDA || marker == 0x00) return common::Fail(bad);
    if (at + 2 > d.size()) return common::Fail(bad);
    const size_t length = be16(d, at);
    if (length < 2 || at + length > d.size()) return common::Fail(bad);
    if (isFrameMarker(marker)) {
      // Precision, then height and width.
      if (length < 7) return common::Fail(bad);
      if (!isReadableFrame(marker) || d[at + 2] != 8) return common::Fail("jpeg: unsupported frame");
      const int h = be16(d, at + 3);
      const int w = be16(d, at + 5);
      if (w == 0 || h == 0) return common::Fail(bad);  // a height given later (DNL) is not supported
      return imageHeader{imageKind::JPEG, w, h};
    }
    at += length;
  }
}

common::Result<imageHeader> webpHeader(std::span<const uint8_t> d) {
  const common::Error bad("webp: invalid header");
  // RIFF, size, WEBP, then the first chunk's name and size at 12.
  if (d.size() < 30) return common::Fail(bad);
  if (startsWith(d, 12, "VP8X")) {
    const uint32_t w = le24(d, 24) + 1;
    const uint32_t h = le24(d, 27) + 1;
    return imageHeader{imageKind::WebP, static_cast<int>(w), static_cast<int>(h)};
  }
  if (startsWith(d, 12, "VP8L")) {
    // The signature byte, then 14 bits of width - 1 and 14 of height - 1.
    if (d[20] != 0x2F) return common::Fail(bad);
    const uint32_t bits = uint32_t{d[21]} | (uint32_t{d[22]} << 8) | (uint32_t{d[23]} << 16) | (uint32_t{d[24]} << 24);
    const int w = static_cast<int>(bits & 0x3FFF) + 1;
    const int h = static_cast<int>((bits >> 14) & 0x3FFF) + 1;
    return imageHeader{imageKind::WebP, w, h};
  }
  if (startsWith(d, 12, "VP8 ")) {
    // A key frame: the frame tag (3 bytes), the start code, then 14 bits of
    // width and of height (the top 2 bits are the scale).
    if (d[23] != 0x9D || d[24] != 0x01 || d[25] != 0x2A || (d[20] & 1) != 0) return common::Fail(bad);
    const int w = le16(d, 26) & 0x3FFF;
    const int h = le16(d, 28) & 0x3FFF;
    if (w == 0 || h == 0) return common::Fail(bad);
    return imageHeader{imageKind::WebP, w, h};
  }
  return common::Fail(bad);
}

}  // namespace

common::Result<imageHeader> readImageHeader(std::span<const uint8_t> data) {
  if (data.size() >= kPNGSignature.size() &&
      std::memcmp(data.data(), kPNGSignature.data(), kPNGSignature.size()) == 0) {
    return pngHeader(data);
  }
  if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return jpegHeader(data);
  if (startsWith(data, 0, "RIFF") && startsWith(data, 8, "WEBP")) return webpHeader(data);
  return common::Fail("image: unknown format");
}

}  // namespace velm::dashboard
