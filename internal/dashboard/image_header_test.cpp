/*
 * Feeds hand-built picture headers to readImageHeader and checks the whole result: format, width
 * and height where it succeeds, the exact error text where it refuses. Read turns a string into
 * the byte span the reader takes, and the small builders below add the WebP and PNG variants that
 * the shared header builders do not offer. Each test is a table of named cases, and the name is
 * printed when a case fails.
 */
#include "internal/dashboard/image_header.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/test_util.hpp"
#include "internal/dashboard/image_test_images.hpp"

namespace velm::dashboard {
namespace {

using common::testing::ErrorOf;
using namespace testing;

common::Result<imageHeader> Read(const std::string& s) {
  // The span borrows the string's bytes, zero bytes included, and the result holds plain numbers,
  // so passing a temporary string is fine.
  return readImageHeader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Both sizes must be 1 to 16384, since each is stored less one in 14 bits. For 16383 by 2 the
// fields are 0x3FFE and 1, so bits is 0x7FFE. The five zero bytes at the end bring the string to
// 30 bytes, the least the WebP reader takes.
std::string VP8L(uint32_t w, uint32_t h) {
  const uint32_t bits = (w - 1) | ((h - 1) << 14);
  return "RIFF" + le32Bytes(30) + "WEBPVP8L" + le32Bytes(10) + "\x2F" + le32Bytes(bits) + std::string(5, '\0');
}

// Each size is stored less one in three bytes, lowest first: 8193 becomes 8192, or 00 20 00. The
// four zero bytes before them put the width at offset 24 and the height at 27, where the reader
// looks.
std::string VP8X(uint32_t w, uint32_t h) {
  std::string s = "RIFF" + le32Bytes(30) + "WEBPVP8X" + le32Bytes(10) + std::string(4, '\0');
  for (uint32_t v : {w - 1, h - 1}) {
    s += static_cast<char>(v);
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v >> 16);
  }
  return s + std::string(4, '\0');
}

// A PNG header with the bit depth, colour type and interlace method.
std::string PNGWith(char depth, char colour, char interlace = 0) {
  // The offsets follow from the layout: 8 signature bytes, 4 of length, 4 of chunk name and 8 of
  // sizes put the bit depth at 24.
  std::string s = PNGHeader(10, 10);
  s[24] = depth;
  s[25] = colour;
  s[28] = interlace;
  return s;
}

TEST(ImageHeader, Formats) {
  std::string jpegWithRestart = JPEGHeader(20, 30);
  jpegWithRestart.insert(2, std::string("\xFF\xFF\xD0", 3));  // fill bytes and a marker without a segment
  const struct {
    std::string name;
    std::string bytes;
    imageHeader want;
  } cases[] = {
      {"png", PNGHeader(1920, 1080), {imageKind::PNG, 1920, 1080}},
      {"png large", PNGHeader(100000, 1), {imageKind::PNG, 100000, 1}},
      {"png grey of 1 bit", PNGWith(1, 0), {imageKind::PNG, 10, 10}},
      {"png palette, interlaced", PNGWith(8, 3, 1), {imageKind::PNG, 10, 10}},
      {"png rgba of 16 bits", PNGWith(16, 6), {imageKind::PNG, 10, 10}},
      {"jpeg extended", JPEGHeader(300, 200, 0xC1), {imageKind::JPEG, 300, 200}},
      {"jpeg baseline", JPEGHeader(1280, 720), {imageKind::JPEG, 1280, 720}},
      {"jpeg progressive", JPEGHeader(16, 8192, 0xC2), {imageKind::JPEG, 16, 8192}},
      {"jpeg fill bytes", jpegWithRestart, {imageKind::JPEG, 20, 30}},
      {"webp lossy", WebPHeader(640, 360), {imageKind::WebP, 640, 360}},
      {"webp lossless", VP8L(16383, 2), {imageKind::WebP, 16383, 2}},
      {"webp extended", VP8X(8193, 100), {imageKind::WebP, 8193, 100}},
  };
  for (const auto& c : cases) {
    auto got = Read(c.bytes);
    // A failed case ends the test here, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.name << ": " << ErrorOf(got);
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ImageHeader, Refusals) {
  std::string badIHDR = PNGHeader(10, 10);
  badIHDR[12] = 'X';
  std::string twelveBits = JPEGHeader(10, 10);
  // The frame segment starts at 20, after SOI and the 18-byte APP0 segment: 21 is the marker and
  // 24 the precision.
  twelveBits[24] = 12;
  std::string dht = JPEGHeader(10, 10);
  dht[21] = '\xC4';  // a Huffman table segment is no frame header
  // The explicit lengths on the JPEG literals keep their zero bytes, at which a plain C string
  // would end.
  const struct {
    std::string name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"empty", "", "image: unknown format"},
      {"gif", "GIF89a\x10\x00\x10\x00", "image: unknown format"},
      {"bmp", "BM\x36\x00\x00\x00", "image: unknown format"},
      {"png cut", PNGHeader(10, 10).substr(0, 20), "png: invalid header"},
      {"png zero width", PNGHeader(0, 10), "png: invalid header"},
      {"png above 2^31", PNGHeader(0x80000000U, 10), "png: invalid header"},
      {"png without IHDR", badIHDR, "png: invalid header"},
      {"png rgb of 4 bits", PNGWith(4, 2), "png: invalid header"},
      {"png palette of 16 bits", PNGWith(16, 3), "png: invalid header"},
      {"png grey of 3 bits", PNGWith(3, 0), "png: invalid header"},
      {"png colour type 5", PNGWith(8, 5), "png: invalid header"},
      {"png interlace 2", PNGWith(8, 6, 2), "png: invalid header"},
      {"jpeg lossless", JPEGHeader(10, 10, 0xC3), "jpeg: unsupported frame"},
      {"jpeg arithmetic", JPEGHeader(10, 10, 0xC9), "jpeg: unsupported frame"},
      {"jpeg 12 bits", twelveBits, "jpeg: unsupported frame"},
      {"jpeg cut", JPEGHeader(10, 10).substr(0, 30), "jpeg: invalid header"},
      {"jpeg zero height", JPEGHeader(10, 0), "jpeg: invalid header"},
      {"jpeg without frame", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6), "jpeg: invalid header"},
      {"jpeg end", std::string("\xFF\xD8\xFF\xD9", 4), "jpeg: invalid header"},
      {"jpeg short segment", std::string("\xFF\xD8\xFF\xE0\x00\x01", 6), "jpeg: invalid header"},
      {"jpeg no marker", std::string("\xFF\xD8\xFF\xE0\x00\x02\x00", 7), "jpeg: invalid header"},
      {"jpeg huffman only", dht, "jpeg: invalid header"},
      {"webp cut", WebPHeader(10, 10).substr(0, 28), "webp: invalid header"},
      {"webp other chunk", "RIFF" + le32Bytes(30) + "WEBPALPH" + std::string(18, '\0'), "webp: invalid header"},
      {"riff other", "RIFF" + le32Bytes(30) + "AVI LIST" + std::string(18, '\0'), "image: unknown format"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(Read(c.bytes)), c.error) << c.name;
}

}  // namespace
}  // namespace velm::dashboard
