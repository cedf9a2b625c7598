// Seekable byte sources and sinks of the MP4 containers.
//
// The box writer patches box sizes after their content, so it needs a sink
// that can seek back (a `seekablebuffer::Buffer`, a file); the box walker
// reads a source that can seek past the payloads it skips. Offsets are signed
// 64-bit byte positions counted from the start of the sink or source.
//
//   mp4::BytesReader r(file_bytes);      // a source over bytes in memory
//   mp4::ReadBoxStructure(r, handler);
#pragma once

#include <cstdint>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace pelkora::mp4 {

// Origins of Seek, as the POSIX lseek whence values.
inline constexpr int SeekStart = 0;
inline constexpr int SeekCurrent = 1;
inline constexpr int SeekEnd = 2;

class WriteSeeker {
 public:
  virtual ~WriteSeeker() = default;
  // Writes all of p at the current position; returns len(p) or an error.
  virtual common::Result<size_t> Write(common::ByteView p) = 0;
  // Moves the position; returns the new position from the start.
  virtual common::Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  // Reads up to p.size() bytes; 0 only at the end of the source.
  virtual common::Result<size_t> Read(std::span<uint8_t> p) = 0;
  virtual common::Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

inline constexpr common::ErrorKind ErrUnexpectedEOF{"unexpected EOF"};

// Reads exactly p.size() bytes; fails with ErrUnexpectedEOF when the source
// ends first.
[[nodiscard]] common::Status ReadFull(ReadSeeker& r, std::span<uint8_t> p);

// A source over a byte string that the caller keeps alive and unchanged.
class BytesReader final : public ReadSeeker {
 public:
  explicit BytesReader(common::ByteView data) : data_(data) {}

  common::Result<size_t> Read(std::span<uint8_t> p) override;
  common::Result<int64_t> Seek(int64_t offset, int whence) override;

 private:
  common::ByteView data_;
  int64_t pos_ = 0;
};

}  // namespace pelkora::mp4
