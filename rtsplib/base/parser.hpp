// Incremental readers of RTSP messages and interleaved frames.
//
// Each parser takes whatever bytes are buffered, consumes the fields it can
// complete, and keeps its place between calls, so a message may arrive in
// any number of pieces and no field needs more than its limit of look-ahead
// (the largest is 2048 bytes, within a 4096-byte buffer). `Parse` returns
// true once the message is complete, false when it needs more bytes (having
// consumed all it could), or the first error. A parser is reset for the next
// message with `Reset`.
//
//   base::RequestParser p;
//   size_t used = 0;
//   auto done = p.Parse(buffered, used);   // consume `used` bytes in any case
//   if (done && *done) Handle(p.Take());
//
// When the byte source fails while a message is incomplete, `SourceError`
// gives the error to report: the source's own, except inside a header key,
// where any failure reads as "value is missing".
//
// Limits (each counts the delimiter that ends the field):
//   method and blank 64, request target and blank 2048, protocol word of a
//   request line and CR 64; protocol word of a status line and blank 255,
//   status code and blank or CR 4, reason phrase and CR 255; header key and
//   colon 512, header value and CR 2048, 255 header lines; body 131072.
//
// Errors: "buffer length exceeds %d" (a field reached its limit), "expected
// '%c', got '%c'" (a missing line feed), "empty method", "invalid URL (%v)",
// "expected '%s', got %v" (a protocol other than RTSP/1.0, its bytes printed
// as decimal numbers), "unable to parse status code", "value is missing",
// "headers count exceeds %d", "invalid Content-Length", "Content-Length
// exceeds %d (it's %d)", "invalid magic byte (0x%.2x)".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/buffered_reader.hpp"
#include "common/bytes.hpp"
#include "common/error.hpp"
#include "rtsplib/base/header.hpp"
#include "rtsplib/base/interleaved_frame.hpp"
#include "rtsplib/base/request.hpp"
#include "rtsplib/base/response.hpp"

namespace rivelka::base {

inline constexpr size_t RequestMaxMethodLength = 64;
inline constexpr size_t RequestMaxURLLength = 2048;
inline constexpr size_t RequestMaxProtocolLength = 64;
inline constexpr size_t HeaderMaxEntryCount = 255;
inline constexpr size_t HeaderMaxKeyLength = 512;
inline constexpr size_t HeaderMaxValueLength = 2048;
inline constexpr uint64_t RTSPMaxBodySize = 131072;
inline constexpr size_t ResponseMaxProtocolLength = 255;
inline constexpr size_t ResponseMaxStatusCodeLength = 4;
inline constexpr size_t ResponseMaxStatusMessageLength = 255;

namespace detail {

// A bounded field (of the first line, a header key or value): at most
// `limit` bytes counting the delimiter that ends it, `delim` or else `alt`
// (-1: no other).
struct Field {
  size_t limit;
  uint8_t delim;
  int alt = -1;
};

// What requests and responses share: the fields of the first line, each
// ended by its delimiter, then the line feed that ends the line, the header
// block and the body. Its owner gives the fields of its first line and keeps
// each one as it is read.
class MessageParser {
 public:
  void Reset();
  // Reads on from where the last call stopped. `store(index, field, delim)`
  // keeps field `index` of `line` (its bytes, and the delimiter that ended
  // it) and returns the index of the field to read next, line.size() when the
  // line is complete, or the error that ends the message.
  template <typename Store>
  [[nodiscard]] common::Result<bool> Parse(common::ByteView in, size_t& used, std::span<const Field> line,
                                           Store&& store, Header& header, common::Bytes& body);
  [[nodiscard]] common::Error SourceError(common::Error e) const;

 private:
  // The line feed, the header block and the body.
  [[nodiscard]] common::Result<bool> ParseRest(common::ByteView in, size_t& used, Header& header,
                                               common::Bytes& body);

  enum class Stage { LineLF, LineStart, EndLF, Key, Blanks, Value, ValueLF, Body, Done };
  size_t field_ = 0;  // the first line's field being read; line.size() once read
  Stage stage_ = Stage::LineLF;
  size_t count_ = 0;
  std::string key_;
  std::string value_;
  uint64_t remaining_ = 0;
};

// The index of the delimiter of `field` within its limit in `in`, nothing
// when more bytes are needed, or "buffer length exceeds %d" when the limit
// holds no delimiter.
[[nodiscard]] common::Result<std::optional<size_t>> FindDelimiter(common::ByteView in, const Field& field);

template <typename Store>
common::Result<bool> MessageParser::Parse(common::ByteView in, size_t& used, std::span<const Field> line,
                                          Store&& store, Header& header, common::Bytes& body) {
  size_t pos = 0;
  while (field_ < line.size()) {
    const common::ByteView rest = in.subspan(pos);
    auto at = FindDelimiter(rest, line[field_]);
    if (!at) return common::Fail(at.error());
    if (!*at) {
      used += pos;
      return false;
    }
    auto next = store(field_, rest.first(**at), rest[**at]);
    if (!next) return common::Fail(next.error());
    pos += **at + 1;
    field_ = *next;
  }
  used += pos;
  return ParseRest(in.subspan(pos), used, header, body);
}

}  // namespace detail

class RequestParser {
 public:
  void Reset();
  [[nodiscard]] common::Result<bool> Parse(common::ByteView in, size_t& used);
  [[nodiscard]] common::Error SourceError(common::Error e) const { return msg_.SourceError(std::move(e)); }
  // The complete request; the parser must be reset before the next one.
  [[nodiscard]] Request Take() { return std::move(req_); }

 private:
  // Keeps a field of the request line; see detail::MessageParser::Parse.
  [[nodiscard]] common::Result<size_t> StoreField(size_t index, common::ByteView field);

  Request req_;
  detail::MessageParser msg_;
};

class ResponseParser {
 public:
  void Reset();
  [[nodiscard]] common::Result<bool> Parse(common::ByteView in, size_t& used);
  [[nodiscard]] common::Error SourceError(common::Error e) const { return msg_.SourceError(std::move(e)); }
  [[nodiscard]] Response Take() { return std::move(res_); }

 private:
  // Keeps a field of the status line; see detail::MessageParser::Parse.
  [[nodiscard]] common::Result<size_t> StoreField(size_t index, common::ByteView field, uint8_t delim);

  Response res_;
  detail::MessageParser msg_;
};

class InterleavedFrameParser {
 public:
  void Reset();
  [[nodiscard]] common::Result<bool> Parse(common::ByteView in, size_t& used);
  [[nodiscard]] common::Error SourceError(common::Error e) const { return e; }
  // The frame read; its payload may be moved out.
  [[nodiscard]] InterleavedFrame& Frame() noexcept { return fr_; }

 private:
  enum class Stage { Header, Payload, Done };
  Stage stage_ = Stage::Header;
  size_t remaining_ = 0;
  InterleavedFrame fr_;
};

// Runs a parser over `br` until its message is complete, reading from the
// source as needed. Returns the parser's error, or the source's error as the
// parser's `SourceError` reports it.
template <typename P>
[[nodiscard]] common::Status RunParser(common::BufferedReader& br, P& p) {
  while (true) {
    size_t used = 0;
    auto done = p.Parse(br.Buffered(), used);
    br.Discard(used);
    if (!done) return common::Fail(done.error());
    if (*done) return common::Ok();
    if (auto f = br.Fill(); !f) return common::Fail(p.SourceError(f.error()));
  }
}

}  // namespace rivelka::base
