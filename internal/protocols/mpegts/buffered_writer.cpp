/*
 * Gathers small writes in one fixed buffer and passes it on when more data arrives than it has
 * room for, or at a flush.
 */
#include "internal/protocols/mpegts/buffered_writer.hpp"

#include <algorithm>
#include <cstring>

namespace velm::protocols::mpegts {

BufferedWriter::BufferedWriter(common::Writer& w, size_t capacity)
    : w_(w), capacity_(std::max<size_t>(capacity, 1)), buf_(new uint8_t[capacity_]) {}

common::Status BufferedWriter::Write(common::ByteView data) {
  if (err_) return common::Fail(*err_);
  // The comparison is strict, so data that fits exactly waits for the next write or flush. With a
  // capacity of 376 and 188 bytes held, a write of 1692 tops up and sends 376, then sends the
  // other 1504 directly.
  while (data.size() > capacity_ - n_) {
    if (n_ == 0) {
      // Nothing buffered: no reason to copy a whole buffer or more.
      if (auto st = w_.Write(data); !st) {
        err_ = st.error();
        return st;
      }
      return common::Ok();
    }
    const size_t take = capacity_ - n_;
    std::memcpy(buf_.get() + n_, data.data(), take);
    n_ += take;
    data = data.subspan(take);
    if (auto st = Flush(); !st) return st;
  }
  if (!data.empty()) {
    std::memcpy(buf_.get() + n_, data.data(), data.size());
    n_ += data.size();
  }
  return common::Ok();
}

common::Status BufferedWriter::Flush() {
  if (err_) return common::Fail(*err_);
  if (n_ == 0) return common::Ok();
  auto st = w_.Write(common::ByteView(buf_.get(), n_));
  // Emptied on failure too: the error sticks, so these bytes are not sent again.
  n_ = 0;
  if (!st) err_ = st.error();
  return st;
}

}  // namespace velm::protocols::mpegts
