#include "medialib/rewindablereader/reader.hpp"

#include <algorithm>
#include <cstring>

namespace pelkora::rewindablereader {

common::Result<size_t> Reader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (!rewinded_) {
    auto n = R->Read(buf);
    if (!n) return n;
    if (size_ + *n > MaxRecordedSize) return common::Fail(ErrMaxRecordedSizeExceeded);
    if (*n > 0) {
      entries_.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      size_ += *n;
    }
    return n;
  }

  if (!entries_.empty()) {
    const common::Bytes& entry = entries_.front();
    const size_t n = std::min(buf.size(), entry.size() - offset_);
    std::memcpy(buf.data(), entry.data() + offset_, n);
    offset_ += n;
    if (offset_ == entry.size()) {
      entries_.pop_front();
      offset_ = 0;
    }
    return n;
  }
  return R->Read(buf);
}

}  // namespace pelkora::rewindablereader
