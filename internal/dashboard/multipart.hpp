// A streaming reader of "multipart/form-data" bodies (RFC 7578 over the
// multipart syntax of RFC 2046 section 5.1.1): the parts' headers are
// read into bounded buffers, their contents are handed on as they arrive,
// so a file of any size passes through a fixed amount of memory.
//
//   auto boundary = multipartBoundary(req.Header.Get("Content-Type"));
//   multipartReader r(*req.Body, *boundary);
//   while (auto part = co_await r.NextPart()) {      // an error, or none at the end
//     if (!*part) break;
//     while (auto n = co_await r.Read(buf)) { if (*n == 0) break; ... }
//   }
//
// `multipartParser` is the engine, fed bytes and asked for events, with no
// I/O of its own; `multipartReader` drives it from a request body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"

namespace velm::protocols::httpp {
class Body;
}  // namespace velm::protocols::httpp

namespace velm::dashboard {

// Bounds of what the parser holds: the text before the first boundary,
// the header block of one part, and the parts of one body.
inline constexpr size_t kMaxMultipartPreamble = 16 * 1024;
inline constexpr size_t kMaxMultipartHeader = 16 * 1024;
inline constexpr size_t kMaxMultipartParts = 1000;
// The longest boundary (RFC 2046: 1 to 70 characters).
inline constexpr size_t kMaxBoundary = 70;
// Bytes the parser keeps buffered at most: what its caller may push at once.
inline constexpr size_t kMultipartBuffer = 64 * 1024;

// The boundary of a "multipart/form-data" content type; "the request is
// not a multipart form" for another type, "the form has no valid boundary"
// for a missing or bad one.
[[nodiscard]] common::Result<std::string> multipartBoundary(std::string_view content_type);

// The headers of one part that a form reader needs.
struct multipartPart {
  std::string name;                     // the form field, from Content-Disposition
  std::optional<std::string> filename;  // set for a file field
  std::string contentType;
};

class multipartParser {
 public:
  enum class Event {
    NeedMore,  // push more bytes (Push), or end the input (Finish)
    Part,      // a part begins: see part()
    Data,      // bytes of the current part: see data(), valid until the next call
    End,       // the closing boundary: nothing follows
  };

  explicit multipartParser(std::string boundary);

  // Room for more input: how many bytes Push takes now.
  [[nodiscard]] size_t Room() const;
  // Adds input (at most Room() bytes).
  void Push(std::span<const uint8_t> bytes);
  // The input has ended.
  void Finish() { finished_ = true; }
  // The next event, or the error of a malformed body: "multipart: ..."
  // texts. After an error or End the parser stays there.
  [[nodiscard]] common::Result<Event> Next();

  [[nodiscard]] const multipartPart& part() const { return part_; }
  [[nodiscard]] std::span<const uint8_t> data() const { return data_; }

 private:
  enum class state { Preamble, AfterBoundary, Headers, Content, Done };
  common::Result<Event> fail(std::string message);
  common::Status parseHeaders(std::string_view block);
  void consume(size_t n);

  std::string delimiter_;  // "\r\n--" + boundary
  std::string buf_;
  size_t start_ = 0;  // bytes of buf_ already used
  state state_ = state::Preamble;
  bool finished_ = false;
  size_t parts_ = 0;
  size_t preamble_ = 0;  // bytes skipped before the first boundary
  multipartPart part_;
  std::span<const uint8_t> data_;
  std::optional<common::Error> error_;
};

// Reads the parts of a body through a multipartParser.
class multipartReader {
 public:
  multipartReader(protocols::httpp::Body& body, std::string boundary);
  // The next part's headers (what is left of the current part is skipped);
  // none after the closing boundary. The body's or the parser's error, or
  // "multipart: unexpected end of the body".
  common::Task<common::Result<std::optional<multipartPart>>> NextPart();
  // Bytes of the current part; 0 at its end. The same errors.
  common::Task<common::Result<size_t>> Read(std::span<uint8_t> buf);

 private:
  // The next event, reading the body when the parser needs more.
  common::Task<common::Result<multipartParser::Event>> next();

  protocols::httpp::Body& body_;
  multipartParser parser_;
  std::vector<uint8_t> chunk_;
  // A part that began while the previous one was read.
  std::optional<multipartPart> nextPart_;
  std::span<const uint8_t> pending_;  // data of the current part not yet handed out
  bool inPart_ = false;
  bool ended_ = false;
};

}  // namespace velm::dashboard
