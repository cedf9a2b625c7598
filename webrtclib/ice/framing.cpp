/*
 * Puts a two-byte big-endian length before a datagram, and cuts a received byte stream back into
 * such datagrams, however the reads split it.
 */
#include "webrtclib/ice/framing.hpp"

#include <algorithm>

namespace webrtclib::ice {

common::Bytes Frame(common::ByteView datagram) {
  const size_t n = std::min(datagram.size(), MaxFrame);
  common::Bytes out(2 + n);
  out[0] = static_cast<uint8_t>(n >> 8);
  out[1] = static_cast<uint8_t>(n);
  std::copy_n(datagram.begin(), n, out.begin() + 2);
  return out;
}

void Framer::Append(common::ByteView bytes) {
  // What was taken is dropped once it is most of the buffer.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(start_));
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

std::optional<common::Bytes> Framer::Next() {
  if (Buffered() < 2) return std::nullopt;
  // Length bytes 0x01 0x02 give 258, so 260 bytes must be buffered before the frame is taken.
  const size_t n = (size_t{buf_[start_]} << 8) | buf_[start_ + 1];
  if (Buffered() < 2 + n) return std::nullopt;
  common::Bytes out(buf_.begin() + static_cast<long>(start_ + 2), buf_.begin() + static_cast<long>(start_ + 2 + n));
  // Only the offset moves; Append erases the taken bytes later.
  start_ += 2 + n;
  return out;
}

}  // namespace webrtclib::ice
