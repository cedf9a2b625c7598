// Picture headers built by hand for the tests of the image header reader
// and the slate uploads: the bytes up to the size fields, padded.
#pragma once

#include <cstdint>
#include <string>

namespace velm::dashboard::testing {

inline std::string be32Bytes(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string le32Bytes(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// A PNG signature and IHDR chunk (8-bit RGBA), then `pad` zero bytes.
inline std::string PNGHeader(uint32_t w, uint32_t h, size_t pad = 16) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32Bytes(13) + "IHDR" + be32Bytes(w) + be32Bytes(h) +
         std::string("\x08\x06\x00\x00\x00", 5) + std::string(4 + pad, '\0');
}

// SOI, an APP0 segment, then a baseline frame header of three components.
inline std::string JPEGHeader(uint16_t w, uint16_t h, uint8_t sof = 0xC0) {
  std::string s("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  s += std::string("\xFF", 1) + static_cast<char>(sof) + std::string("\x00\x11\x08", 3);
  s += static_cast<char>(h >> 8);
  s += static_cast<char>(h);
  s += static_cast<char>(w >> 8);
  s += static_cast<char>(w);
  s += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  return s;
}

// A RIFF file with one WebP chunk of a lossy key frame.
inline std::string WebPHeader(uint16_t w, uint16_t h) {
  std::string vp8("\x10\x02\x00\x9D\x01\x2A", 6);
  vp8 += static_cast<char>(w);
  vp8 += static_cast<char>(w >> 8);
  vp8 += static_cast<char>(h);
  vp8 += static_cast<char>(h >> 8);
  vp8 += std::string(8, '\0');
  return "RIFF" + le32Bytes(static_cast<uint32_t>(12 + vp8.size())) + "WEBPVP8 " +
         le32Bytes(static_cast<uint32_t>(vp8.size())) + vp8;
}

}  // namespace velm::dashboard::testing
