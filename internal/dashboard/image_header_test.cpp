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
  return readImageHeader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::string VP8L(uint32_t w, uint32_t h) {
  const uint32_t bits = (w - 1) | ((h - 1) << 14);
  return "RIFF" + le32Bytes(30) + "WEBPVP8L" + le32Bytes(10) + "\x2F" + le32Bytes(bits) + std::string(5, '\0');
}

std::string VP8X(uint32_t w, uint32_t h) {
  std::string s = "RIFF" + le32Bytes(30) + "WEBPVP8X" + le32Bytes(10) + std::string(4, '\0');
  for (uint32_t v : {w - 1, h - 1}) {
    s += static_cast<char>(v);
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v >> 16);
  }
  return s + std::string(4, '\0');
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
      {"jpeg baseline", JPEGHeader(1280, 720), {imageKind::JPEG, 1280, 720}},
      {"jpeg progressive", JPEGHeader(16, 8192, 0xC2), {imageKind::JPEG, 16, 8192}},
      {"jpeg fill bytes", jpegWithRestart, {imageKind::JPEG, 20, 30}},
      {"webp lossy", WebPHeader(640, 360), {imageKind::WebP, 640, 360}},
      {"webp lossless", VP8L(16383, 2), {imageKind::WebP, 16383, 2}},
      {"webp extended", VP8X(8193, 100), {imageKind::WebP, 8193, 100}},
  };
  for (const auto& c : cases) {
    auto got = Read(c.bytes);
    ASSERT_TRUE(got) << c.name << ": " << ErrorOf(got);
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ImageHeader, Refusals) {
  std::string badIHDR = PNGHeader(10, 10);
  badIHDR[12] = 'X';
  std::string dht = JPEGHeader(10, 10);
  dht[21] = '\xC4';  // a Huffman table segment is no frame header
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
