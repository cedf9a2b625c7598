// How the Media over QUIC readers and writers meet bytes.
//
// Writers work in two steps: `MarshalSize` gives the exact length, the caller
// makes one buffer of that length, and `MarshalTo` fills it from the front
// (with `Cursor`). Nothing is grown or copied through a buffer in between.
//
// Readers come in two forms. Over a complete buffer, `Unmarshal` reads the
// fields from the front (with `Slice`) and fails with the wire's texts ("not
// enough bytes" and the like). Over a byte stream, a parser takes whatever is
// buffered, consumes what it can and keeps its place, so a structure may
// arrive in any number of pieces:
//
//   subgroup::Parser p;
//   size_t used = 0;
//   auto done = p.Parse(buffered, used);   // consume `used` bytes in any case
//   if (!done) return done.error();        // malformed: close the stream
//   if (*done) Handle(p.Take());           // else wait for more bytes
//
// and at the end of the stream (or any failure of it) reports
// `p.SourceError(err)`. Where a stream ends is told as reads of exact lengths
// tell it: every field is taken in exact reads (a varint in two: its first
// byte, then the rest; a length-prefixed block in one), and an end before any
// byte of an exact read gives ErrEOF, an end inside one ErrUnexpectedEOF.
// Other errors of the stream pass through unchanged. `RunParser` drives a
// parser over a BufferedReader; the QUIC sessions drive the same parsers
// from their awaitable reads, so no thread waits in a parser.
//
// Parsers check every limit before they allocate, and a block (a payload)
// grows with the bytes that arrive rather than to the length a peer
// announces: a peer that announces 10 MiB and sends 30 bytes makes the
// reader hold about 30 bytes, whatever QUIC flow control lets through.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "common/buffered_reader.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/io.hpp"
#include "internal/protocols/moq/varint/varint.hpp"

namespace velm::protocols::moq::wire {

// The error to report when the source failed with `e` while a structure was
// incomplete: ErrUnexpectedEOF for the source's ErrEOF when `inside` an exact
// read, `e` unchanged otherwise.
[[nodiscard]] inline common::Error SourceError(common::Error e, bool inside) {
  if (inside && e.Kind() == &common::ErrEOF) return common::ErrUnexpectedEOF;
  return e;
}

// Runs a parser (Parse, SourceError) over `br` until its structure is
// complete, reading from the source as needed. Returns the parser's error,
// or the source's error as SourceError reports it. The parser's Take gives
// the structure.
template <typename P>
[[nodiscard]] common::Status RunParser(common::BufferedReader& br, P& p) {
  while (true) {
    size_t used = 0;
    auto done = p.Parse(br.Buffered(), used);
    br.Discard(used);
    if (!done) return common::Fail(std::move(done.error()));
    if (*done) return common::Ok();
    if (auto f = br.Fill(); !f) return common::Fail(p.SourceError(std::move(f.error())));
  }
}

// A block of an announced length (a message payload, a property block, an
// object payload) gathered from pieces. Its buffer grows with what arrives,
// at most doubling and never beyond the length: it holds at most twice the
// bytes received, and exactly them when they come in one small piece.
//
// A large first piece (kAlignFrom bytes or more) is copied to an address
// with the same offset within a 64-byte line as its source, and the block
// keeps that offset when it grows; this takes up to 63 bytes more. Measured
// here, a 16 KB copy between addresses of different offsets in their lines
// took up to twice as long as one between equal offsets.
class BlockParser {
 public:
  static constexpr size_t kAlignFrom = 1024;

  // Starts a block of `size` bytes, dropping anything gathered.
  void Reset(size_t size) {
    size_ = size;
    lead_ = 0;
    aligned_ = false;
    data_ = common::Bytes();
  }
  // Consumes what the block still needs of `in`, adding the count to
  // `used`; true once complete.
  bool Parse(common::ByteView in, size_t& used) {
    const size_t n = std::min(in.size(), size_ - Gathered());
    if (n > 0) {
      const size_t want = Gathered() + n;
      if (want > data_.capacity() - lead_) Grow(std::min(size_, std::max(want, 2 * (data_.capacity() - lead_))), in, n);
      data_.insert(data_.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(n));
      used += n;
    }
    return Gathered() == size_;
  }
  [[nodiscard]] size_t Size() const noexcept { return size_; }
  [[nodiscard]] size_t Gathered() const noexcept { return data_.size() - lead_; }
  // Bytes allocated for the block so far.
  [[nodiscard]] size_t Capacity() const noexcept { return data_.capacity(); }
  // Whether the stream would now end inside the block's exact read.
  [[nodiscard]] bool Inside() const noexcept { return Gathered() != 0 && Gathered() < size_; }
  [[nodiscard]] common::ByteView View() const noexcept { return common::ByteView(data_).subspan(lead_); }
  // The complete block; the parser is left empty.
  [[nodiscard]] common::SharedBytes Take() {
    const size_t lead = lead_;
    common::SharedBytes out(std::move(data_));
    Reset(0);
    return lead == 0 ? out : out.Slice(lead);
  }

 private:
  // Moves what was gathered to a buffer for `capacity` bytes of the block,
  // at the offset within a cache line of the gathered bytes, or of the
  // first piece `in` (n bytes) when it is large.
  void Grow(size_t capacity, common::ByteView in, size_t n) {
    constexpr uintptr_t kLine = 64;
    const bool align = Gathered() != 0 ? aligned_ : n >= kAlignFrom;
    common::Bytes next;
    next.reserve(capacity + (align ? kLine - 1 : 0));
    size_t lead = 0;
    if (align) {
      const auto* from = Gathered() != 0 ? data_.data() + lead_ : in.data();
      lead = (reinterpret_cast<uintptr_t>(from) - reinterpret_cast<uintptr_t>(next.data())) & (kLine - 1);
      next.resize(lead);
    }
    next.insert(next.end(), data_.begin() + static_cast<ptrdiff_t>(lead_), data_.end());
    data_ = std::move(next);
    lead_ = lead;
    aligned_ = align;
  }

  size_t size_ = 0;
  size_t lead_ = 0;  // bytes before the block in data_
  bool aligned_ = false;
  common::Bytes data_;
};

// Fills a buffer sized by MarshalSize from the front. Writing past the end
// is a programming error (the size was computed wrongly).
class Cursor {
 public:
  explicit Cursor(std::span<uint8_t> buf) noexcept : buf_(buf) {}

  void Byte(uint8_t b) noexcept { buf_[n_++] = b; }
  void Varint(uint64_t v) noexcept { n_ += varint::Put(buf_.subspan(n_), v); }
  void Uint16(uint16_t v) noexcept {
    buf_[n_] = static_cast<uint8_t>(v >> 8);
    buf_[n_ + 1] = static_cast<uint8_t>(v);
    n_ += 2;
  }
  void Bytes(common::ByteView b) noexcept {
    if (!b.empty()) std::memcpy(buf_.subspan(n_, b.size()).data(), b.data(), b.size());
    n_ += b.size();
  }
  // A length varint and the bytes.
  void Prefixed(common::ByteView b) noexcept {
    Varint(b.size());
    Bytes(b);
  }
  // The part not written yet, for a nested writer; Skip(n) after it wrote n.
  [[nodiscard]] std::span<uint8_t> Rest() const noexcept { return buf_.subspan(n_); }
  void Skip(size_t n) noexcept { n_ += n; }
  [[nodiscard]] size_t Written() const noexcept { return n_; }

 private:
  std::span<uint8_t> buf_;
  size_t n_ = 0;
};

// The size of a length varint and the bytes.
[[nodiscard]] inline size_t PrefixedSize(size_t n) noexcept { return varint::Size(n) + n; }

// Lists of typed entries (parameters, properties) write each entry's type
// as the difference from the previous one, then the entry's own bytes.
// `type_of` gives an entry's type; the entries are in ascending type order.
template <typename List, typename TypeOf>
[[nodiscard]] size_t DeltaTypedSize(const List& list, TypeOf type_of) noexcept {
  size_t n = 0;
  uint64_t previous = 0;
  for (const auto& e : list) {
    const uint64_t type = type_of(e);
    n += varint::Size(type - previous) + std::visit([](const auto& v) { return v.MarshalSize(); }, e);
    previous = type;
  }
  return n;
}

template <typename List, typename TypeOf>
size_t MarshalDeltaTyped(const List& list, TypeOf type_of, std::span<uint8_t> buf) noexcept {
  Cursor c(buf);
  uint64_t previous = 0;
  for (const auto& e : list) {
    const uint64_t type = type_of(e);
    c.Varint(type - previous);
    c.Skip(std::visit([&](const auto& v) { return v.MarshalTo(c.Rest()); }, e));
    previous = type;
  }
  return c.Written();
}

// Reads fields from the front of a complete buffer.
class Slice {
 public:
  explicit Slice(common::ByteView buf) noexcept : buf_(buf) {}

  // The next varint; "not enough bytes" when it runs past the end.
  [[nodiscard]] common::Result<uint64_t> Varint() {
    if (buf_.empty() || buf_.size() < varint::SizeOf(buf_[0])) return common::Fail("not enough bytes");
    const uint64_t v = varint::Get(buf_);
    buf_ = buf_.subspan(varint::SizeOf(buf_[0]));
    return v;
  }
  // The next n bytes, or nothing when fewer are left (each caller has its
  // own error for that).
  [[nodiscard]] std::optional<common::ByteView> Bytes(uint64_t n) noexcept {
    if (n > buf_.size()) return std::nullopt;
    const common::ByteView out = buf_.first(static_cast<size_t>(n));
    buf_ = buf_.subspan(static_cast<size_t>(n));
    return out;
  }
  void Skip(size_t n) noexcept { buf_ = buf_.subspan(n); }
  [[nodiscard]] common::ByteView Rest() const noexcept { return buf_; }
  [[nodiscard]] size_t Left() const noexcept { return buf_.size(); }
  [[nodiscard]] bool Empty() const noexcept { return buf_.empty(); }

 private:
  common::ByteView buf_;
};

}  // namespace velm::protocols::moq::wire
