/*
 * Splits a buffer of sync-framed audio elements into views and joins such views into one buffer.
 * Each element follows a 3-byte header: 11 sync bits, then a 13-bit length. The views point into
 * the caller's buffer, which must outlive them.
 */
#include "medialib/codecs/mpeg4audio/audio_sync_stream.hpp"

#include <cstring>

#include "common/format.hpp"

namespace pelkora::mpeg4audio {

common::Status AudioSyncStream::Unmarshal(common::ByteView buf) {
  size_t pos = 0;
  while (buf.size() - pos > 2) {
    const uint8_t* h = buf.data() + pos;
    if (h[0] != 0x56 || (h[1] & 0xE0) != 0xE0) return common::Fail("invalid syncword");
    // The low 5 bits of the second byte are the high part: 0xE1 0x2C gives 300.
    const size_t len = (size_t{h[1] & 0x1Fu} << 8) | h[2];
    pos += 3;
    if (buf.size() - pos < len) break;
    AudioMuxElements.push_back(buf.subspan(pos, len));
    pos += len;
    // Success needs an element that ends exactly at the buffer's end, so an empty buffer fails.
    if (pos == buf.size()) return common::Ok();
  }
  return common::Fail("buffer is too short");
}

common::Result<common::Bytes> AudioSyncStream::Marshal() const {
  size_t total = 0;
  for (common::ByteView el : AudioMuxElements) {
    if (el.size() > MaxAudioMuxElementSize) {
      return common::Fail(common::Errorf("audioMuxLengthBytes (%d) doesn't fit in 13 bits", el.size()));
    }
    total += 3 + el.size();
  }
  common::Bytes out(total);
  uint8_t* p = out.data();
  for (common::ByteView el : AudioMuxElements) {
    p[0] = 0x56;
    p[1] = static_cast<uint8_t>(0xE0 | (el.size() >> 8));
    p[2] = static_cast<uint8_t>(el.size());
    if (!el.empty()) std::memcpy(p + 3, el.data(), el.size());
    p += 3 + el.size();
  }
  return out;
}

}  // namespace pelkora::mpeg4audio
