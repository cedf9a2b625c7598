// A byte source with a fixed look-ahead buffer.
//
// `BufferedReader` sits on a `Reader` (a socket adaptor, a byte counter, a
// byte array) and keeps what it read in one buffer of fixed size, so a
// parser can look at bytes before consuming them. It suits incremental
// parsers: the parser looks at `Buffered()`, consumes a prefix with
// `Discard`, and asks for more with `Fill` when it cannot go on:
//
//   common::BufferedReader br(socket_reader, 4096);
//   while (true) {
//     size_t used = 0;
//     auto done = parser.Parse(br.Buffered(), used);
//     br.Discard(used);
//     if (!done || *done) break;
//     if (auto f = br.Fill(); !f) return f;   // the source's error, unchanged
//   }
//
// It is itself a `Reader`, so it can also be passed where plain reads are
// wanted. Not safe for concurrent use.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/io.hpp"

namespace common {

class BufferedReader : public Reader {
 public:
  // `source` must outlive the reader; `size` is at least 1.
  explicit BufferedReader(Reader& source, size_t size = 4096)
      : source_(source), buf_(new uint8_t[std::max<size_t>(size, 1)]), size_(std::max<size_t>(size, 1)) {}

  size_t Size() const noexcept { return size_; }

  // The bytes read from the source and not consumed yet.
  ByteView Buffered() const noexcept { return {buf_.get() + start_, end_ - start_}; }

  // Consumes the first n buffered bytes (at most all of them).
  void Discard(size_t n) noexcept { start_ += std::min(n, end_ - start_); }

  // Reads once from the source into the free part of the buffer, after moving
  // the unconsumed bytes to its front. Returns the count read, or the
  // source's error unchanged. Fails with "buffer full" when the buffer holds
  // `Size()` unconsumed bytes already.
  [[nodiscard]] Result<size_t> Fill() {
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == size_) return Fail("buffer full");
    auto n = source_.Read({buf_.get() + end_, size_ - end_});
    if (!n) return n;
    end_ += *n;
    return n;
  }

  // Waits until at least n bytes are buffered (n at most `Size()`) and returns
  // the buffered bytes; the source's error when it fails first.
  [[nodiscard]] Result<ByteView> Peek(size_t n) {
    while (end_ - start_ < n) {
      if (n > size_) return Fail("buffer full");
      if (auto f = Fill(); !f) return Fail(f.error());
    }
    return Buffered();
  }

  [[nodiscard]] Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    if (start_ == end_) {
      // Large reads bypass the buffer.
      if (buf.size() >= size_) return source_.Read(buf);
      if (auto f = Fill(); !f) return f;
    }
    const size_t n = std::min(buf.size(), end_ - start_);
    std::memcpy(buf.data(), buf_.get() + start_, n);
    start_ += n;
    return n;
  }

 private:
  Reader& source_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_;
  size_t start_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // end of the buffered bytes
};

}  // namespace common
