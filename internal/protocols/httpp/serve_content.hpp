// Serving a stored resource (an embedded file, a file on disk): GET
// and HEAD with validators, conditional requests and single byte ranges
// (RFC 9110 sections 8.8, 13 and 14).
//
//   w.Header().Set("ETag", "\"5d41402abc4b2a76\"");
//   w.Header().Set("Cache-Control", "no-cache");
//   httpp::StringContent body(text);
//   co_await httpp::ServeContent(w, req, "app.js", std::nullopt, body);
//
// The caller sets the validators it has ("ETag" in the response header, the
// modification time as an argument) and any other header; ServeContent adds
// "Content-Type" from the name's extension (unless set), "Last-Modified",
// "Accept-Ranges" and "Content-Length", and answers:
// - 412 when "If-Match" names no current tag, or else when the resource
//   changed after "If-Unmodified-Since";
// - 304 to GET and HEAD (412 to other methods) when "If-None-Match" names
//   the current tag, or else when the resource did not change after
//   "If-Modified-Since";
// - 206 with "Content-Range" for one satisfiable byte range of a GET (when
//   "If-Range" holds), 416 when no range of a valid "Range" overlaps the
//   content; a malformed "Range", or several ranges, are ignored (200);
// - otherwise 200 with the whole content. HEAD gets the same header and no
//   body.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/error.hpp"
#include "internal/protocols/httpp/httpp.hpp"
#include "platform/positioned_file.hpp"

namespace velm::protocols::httpp {

// Bytes of known size that can be read from any offset.
class Content {
 public:
  virtual ~Content() = default;
  [[nodiscard]] virtual int64_t Size() const = 0;
  // Up to buf.size() bytes from `offset` (< Size()); fails with the source's
  // error.
  virtual common::Task<common::Result<size_t>> ReadAt(std::span<uint8_t> buf, int64_t offset) = 0;
  // The whole content when it is in memory (served without copying).
  [[nodiscard]] virtual std::optional<std::string_view> View() const { return std::nullopt; }
};

// Content held in memory (not owned: it must outlive the serving).
class StringContent final : public Content {
 public:
  explicit StringContent(std::string_view data) : data_(data) {}
  [[nodiscard]] int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  common::Task<common::Result<size_t>> ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  [[nodiscard]] std::optional<std::string_view> View() const override { return data_; }

 private:
  std::string_view data_;
};

// A file on disk, as it was when opened: its size and modification time
// are taken then, so a file that still grows is served up to that size.
class FileContent final : public Content {
 public:
  // "open %s: %s", "stat %s: %s" (platform::ErrNotExist when it is missing).
  [[nodiscard]] static common::Result<FileContent> Open(const std::string& path);

  [[nodiscard]] int64_t Size() const override { return size_; }
  [[nodiscard]] std::chrono::system_clock::time_point Modified() const { return modified_; }
  common::Task<common::Result<size_t>> ReadAt(std::span<uint8_t> buf, int64_t offset) override;

 private:
  FileContent(platform::PositionedFile f, int64_t size, std::chrono::system_clock::time_point modified)
      : file_(std::move(f)), size_(size), modified_(modified) {}
  platform::PositionedFile file_;
  int64_t size_ = 0;
  std::chrono::system_clock::time_point modified_{};
};

// Serves a file on disk with ServeContent (type from its name unless set,
// its modification time as validator). Fails, before anything is written,
// with FileContent::Open's error.
common::Task<common::Status> ServeFile(ResponseWriter& w, const Request& r, const std::string& path);

// The media type of a file name's extension ("app.js": "text/javascript;
// charset=utf-8"); "application/octet-stream" when it is not known.
[[nodiscard]] std::string_view ContentTypeByName(std::string_view name);

// One byte range: `Length` bytes from `Start`.
struct ByteRange {
  int64_t Start = 0;
  int64_t Length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The ranges of a "Range" value for content of `size` bytes, each clipped
// to the content; ranges that lie wholly beyond it are dropped. Fails with
// "invalid range" when the value is malformed (another unit, a bad number,
// an end before its start) and with "invalid range: failed to overlap" when
// no range overlaps the content.
[[nodiscard]] common::Result<std::vector<ByteRange>> ParseRange(std::string_view value, int64_t size);

// The instant of an HTTP date (IMF-fixdate, or the obsolete RFC 850 and
// asctime forms); none when the text is none of them.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);
// The IMF-fixdate of an instant ("Sun, 06 Nov 1994 08:49:37 GMT").
[[nodiscard]] std::string FormatHTTPDate(std::chrono::system_clock::time_point t);

// Answers the request from `content` as described above. `name` gives the
// content type; `modtime`, when known, the "Last-Modified" validator. A
// failed read of the content aborts the response (the client sees it cut).
common::Task<void> ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                                std::optional<std::chrono::system_clock::time_point> modtime, Content& content);

}  // namespace velm::protocols::httpp
