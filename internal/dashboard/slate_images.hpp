// Slate pictures of the paths: the image that a path's NDI output shows
// while it has no signal, and from which its reconnecting slate is made
// (the path's "ndiSlate"). The handlers are members of `Dashboard`, in
// slate_images.cpp; the file names come from `Dashboard::slateFile`.
//
//   auto up = checkSlateImage(body);   // {".png", 1920, 1080}, or the refusal shown to the operator
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace velm::dashboard {

// The largest slate picture, in bytes (10 MiB), and its sides' range.
inline constexpr size_t kMaxSlateImage = 10485760;
inline constexpr int kMinSlateSide = 16;
inline constexpr int kMaxSlateSide = 8192;

struct slateUpload {
  std::string ext;  // ".png" or ".jpg"
  int width = 0;
  int height = 0;
  friend bool operator==(const slateUpload&, const slateUpload&) = default;
};

// An uploaded picture, from its size and header: "the image is too big
// (10 MB at most)", "the image must be a PNG or JPEG file" (an unreadable
// header, WebP and every other format), "the image must be between 16x16
// and 8192x8192 pixels".
[[nodiscard]] common::Result<slateUpload> checkSlateImage(std::string_view body);

}  // namespace velm::dashboard
