/*
 * Overwrites, appends and seeks within one byte vector, with a position that Write and Seek share.
 * Seek grows the content whenever its target lies beyond the end, so the position never exceeds
 * the length and Write has no gap to fill.
 */
#include "medialib/formats/fmp4/seekablebuffer/buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace pelkora::seekablebuffer {

common::Result<size_t> Buffer::Write(common::ByteView p) {
  const auto pos = static_cast<size_t>(pos_);
  // With 6 bytes held and the position at 4, a 4-byte write replaces 2 bytes and appends the other
  // 2.
  const size_t overwrite = pos < buf_.size() ? std::min(p.size(), buf_.size() - pos) : 0;
  if (overwrite > 0) std::memcpy(buf_.data() + pos, p.data(), overwrite);
  buf_.insert(buf_.end(), p.begin() + static_cast<ptrdiff_t>(overwrite), p.end());
  pos_ += static_cast<int64_t>(p.size());
  return p.size();
}

common::Result<size_t> Buffer::Read(std::span<uint8_t>) { return common::Fail("unimplemented"); }

common::Result<int64_t> Buffer::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  switch (whence) {
    case mp4::SeekStart: base = 0; break;
    case mp4::SeekCurrent: base = pos_; break;
    case mp4::SeekEnd: base = static_cast<int64_t>(buf_.size()); break;
    default: base = 0, offset = 0; break;
  }
  // A negative offset cannot overflow because base is never negative, and subtracting from the
  // maximum keeps the test itself in range.
  if (offset > 0 && base > std::numeric_limits<int64_t>::max() - offset) return common::Fail("position overflow");
  const int64_t target = base + offset;
  if (target < 0) return common::Fail("negative position");
  if (static_cast<uint64_t>(target) > buf_.size()) buf_.resize(static_cast<size_t>(target), 0);
  pos_ = target;
  return target;
}

void Buffer::Reset() {
  buf_.clear();
  pos_ = 0;
}

common::Bytes Buffer::Take() {
  common::Bytes out = std::move(buf_);
  // The move does not touch pos_, so Reset must bring it back to 0 to match the emptied content.
  Reset();
  return out;
}

}  // namespace pelkora::seekablebuffer
