// An in-memory byte buffer that can seek: the sink into which fMP4 init
// segments, fMP4 parts and progressive MP4 headers are written, box sizes
// being patched in place, before they are stored or served.
//
//   seekablebuffer::Buffer buf;
//   mp4::Writer w(buf);
//   ... write boxes ...
//   send(buf.Bytes());
//   buf.Reset();                  // reuse for the next segment
//
// Writing at a position inside the content overwrites it and appends what
// goes past the end; seeking past the end fills the gap with zeros. Not safe
// for concurrent use.
#pragma once

#include <cstdint>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "medialib/formats/mp4/io.hpp"

namespace pelkora::seekablebuffer {

class Buffer final : public mp4::WriteSeeker {
 public:
  // Writes p at the position; never fails. Returns len(p).
  common::Result<size_t> Write(common::ByteView p) override;

  // Always fails with "unimplemented": the buffer is a sink.
  common::Result<size_t> Read(std::span<uint8_t> p);

  // Moves the position: whence 0 from the start, 1 from the position, 2 from
  // the end; any other whence targets 0. A negative target fails with
  // "negative position" and keeps the position.
  common::Result<int64_t> Seek(int64_t offset, int whence) override;

  // Empties the buffer and moves the position to 0.
  void Reset();

  // The content.
  [[nodiscard]] common::ByteView Bytes() const { return buf_; }
  [[nodiscard]] size_t Len() const { return buf_.size(); }
  // Reserves room for n more bytes.
  void Grow(size_t n) { buf_.reserve(buf_.size() + n); }
  // Hands the content over, leaving the buffer empty.
  [[nodiscard]] common::Bytes Take();

 private:
  common::Bytes buf_;
  int64_t pos_ = 0;
};

}  // namespace pelkora::seekablebuffer
