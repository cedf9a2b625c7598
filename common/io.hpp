// Byte sources and sinks.
//
// `Reader` and `Writer` are the small interfaces through which the container
// readers and writers meet files, sockets and memory: an MPEG-TS writer
// writes into a `Writer`, an MPEG-TS reader reads from a `Reader`. They are
// blocking calls of one task; nothing here is safe for concurrent use.
//
//   common::BytesWriter sink;
//   writer.W = &sink;                 // ... write ...
//   send(sink.Buffer);
//
//   common::BytesReader src(data);
//   auto n = src.Read(buf);           // n bytes, or ErrEOF at the end
#pragma once

#include <algorithm>
#include <cstring>
#include <span>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace common {

// The end of the input: no byte is left to read.
inline constexpr ErrorKind ErrEOF{"EOF"};
// The input ended in the middle of a structure.
inline constexpr ErrorKind ErrUnexpectedEOF{"unexpected EOF"};

class Reader {
 public:
  virtual ~Reader() = default;

  // Reads at most buf.size() bytes into buf. Returns the count, at least 1
  // for a non-empty buffer, or an error (ErrEOF at the end of the input); a
  // source that meets an error after some bytes returns the bytes first and
  // the error on the next call.
  [[nodiscard]] virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;

  // Writes all of data or fails.
  [[nodiscard]] virtual Status Write(ByteView data) = 0;
};

// A Writer that appends to a byte buffer.
class BytesWriter : public Writer {
 public:
  Bytes Buffer;

  [[nodiscard]] Status Write(ByteView data) override {
    Buffer.insert(Buffer.end(), data.begin(), data.end());
    return Ok();
  }
};

// A Reader over a byte view that the caller keeps alive.
class BytesReader : public Reader {
 public:
  explicit BytesReader(ByteView data) : data_(data) {}

  [[nodiscard]] Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    if (data_.empty()) return Fail(ErrEOF);
    const size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }

 private:
  ByteView data_;
};

}  // namespace common
