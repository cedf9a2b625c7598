/*
 * Walks the start codes of an MPEG-4 Visual configuration and accepts it by the kinds of code
 * found. Header contents are not parsed, and beyond the leading sequence code the order of the
 * headers isn't checked.
 */
#include "medialib/codecs/mpeg4video/config.hpp"

#include "common/format.hpp"

namespace pelkora::mpeg4video {
namespace {

// Offset of the next 00 00 01 at or after `from` that has a byte after it,
// or npos.
size_t FindStartCodePrefix(common::ByteView buf, size_t from) {
  // Adding to `i` instead of subtracting from the size keeps buffers under three bytes from
  // wrapping.
  for (size_t i = from; i + 3 < buf.size(); ++i) {
    if (buf[i] == 0 && buf[i + 1] == 0 && buf[i + 2] == 1) return i;
  }
  return common::AsString(buf).npos;
}

bool InRange(StartCode c, StartCode first, StartCode last) { return c >= first && c <= last; }

}  // namespace

common::Status IsValidConfig(common::ByteView config) {
  if (config.size() < 4 || config[0] != 0 || config[1] != 0 || config[2] != 1 ||
      static_cast<StartCode>(config[3]) != StartCode::VisualObjectSequence) {
    return common::Fail("doesn't start with visual_object_sequence_start_code");
  }

  bool video_object_found = false;
  bool video_object_layer_found = false;
  size_t offset = 4;
  // The size is at least 4 here, so the subtraction can't wrap.
  while (offset < config.size() - 3) {
    const size_t prefix = FindStartCodePrefix(config, offset);
    if (prefix == common::AsString(config).npos) break;
    const auto code = static_cast<StartCode>(config[prefix + 3]);
    if (InRange(code, StartCode::VideoObjectFirst, StartCode::VideoObjectLast)) {
      video_object_found = true;
    } else if (InRange(code, StartCode::VideoObjectLayerFirst, StartCode::VideoObjectLayerLast)) {
      video_object_layer_found = true;
    } else if (code != StartCode::UserData && code != StartCode::VisualObject) {
      return common::Fail(common::Sprintf("unexpected start code: %x", code));
    }
    // Skips the code byte too. Otherwise a video object code of 00 followed by 00 01 would be
    // taken for another prefix.
    offset = prefix + 4;
  }

  if (!video_object_found) return common::Fail("video object not found");
  if (!video_object_layer_found) return common::Fail("video object layer not found");
  return common::Ok();
}

}  // namespace pelkora::mpeg4video
