/*
 * Fills a buffer completely from a source that may return short reads, and serves reads and seeks
 * over a byte string in memory through one signed position.
 */
#include "medialib/formats/mp4/io.hpp"

#include <algorithm>
#include <cstring>

namespace pelkora::mp4 {

common::Status ReadFull(ReadSeeker& r, std::span<uint8_t> p) {
  size_t done = 0;
  while (done < p.size()) {
    auto n = r.Read(p.subspan(done));
    if (!n) return common::Fail(n.error());
    if (*n == 0) return common::Fail(ErrUnexpectedEOF);
    done += *n;
  }
  return common::Ok();
}

common::Result<size_t> BytesReader::Read(std::span<uint8_t> p) {
  const auto size = static_cast<int64_t>(data_.size());
  // Seek may leave the position past the end; a read there returns 0, which ReadFull turns into
  // ErrUnexpectedEOF.
  if (pos_ >= size) return size_t{0};
  const auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()), size - pos_));
  if (n > 0) std::memcpy(p.data(), data_.data() + pos_, n);
  pos_ += static_cast<int64_t>(n);
  return n;
}

common::Result<int64_t> BytesReader::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case SeekStart: base = 0; break;
    case SeekCurrent: base = pos_; break;
    case SeekEnd: base = static_cast<int64_t>(data_.size()); break;
    default: return common::Fail("invalid whence");
  }
  // The first test keeps the addition from overflowing; base is at least 0, so only a positive
  // offset could overflow.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return common::Fail("negative position");
  pos_ = base + offset;
  return pos_;
}

}  // namespace pelkora::mp4
