/*
 * Answers a request from a block of bytes in memory or on disk. ServeContent first settles the
 * preconditions, each check giving a Cond that decides whether the next header is looked at, then
 * picks the range, writes the header and finally sends the body. ServeFile feeds it an opened
 * file, while ParseRange, ParseHTTPDate and ContentTypeByName turn text into the values it needs.
 * Modification times are cut to whole seconds wherever they are compared or printed. Once the
 * header is out, a failure can no longer change the status, so it cuts the response short.
 */
#include "internal/protocols/httpp/serve_content.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/format.hpp"
#include "platform/file.hpp"

namespace velm::protocols::httpp {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The size test comes first because std::equal reads as many characters of `b` as `a` has. The
// casts matter too: tolower is undefined for a negative char.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The first entity tag of a list ("W/" kept) and what follows it; an empty
// tag when the text does not start with one (RFC 9110 section 8.8.3:
// opaque-tag = DQUOTE *etagc DQUOTE, etagc = %x21 / %x23-7E / obs-text).
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimOWS(s);
  size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // Two characters are the least a tag can have, its quotes; the test also keeps s[start] in
  // bounds. For W/"a", "b" the result is W/"a" and the remaining text , "b".
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) break;
  }
  return {{}, {}};
}

// A weak tag begins with W, so requiring a leading quote rules it out even when both sides are
// identical.
bool StrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

// Weakness is ignored here: W/"a" and "a" match. Without a current tag nothing does.
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return !a.empty() && a == b;
}

// Whether a list of entity tags ("*", or tags separated by commas) holds
// one that matches `etag`.
template <typename Match>
bool ListMatches(std::string_view list, std::string_view etag, Match match) {
  // Each round removes a comma or a whole tag, so the loop ends. Malformed text stops the search
  // with no match, but tags before it have already been compared.
  while (true) {
    list = TrimOWS(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    const auto [tag, rest] = ScanETag(list);
    if (tag.empty()) return false;
    if (match(tag, etag)) return true;
    list = rest;
  }
}

// None means the header is absent or unusable, which lets the caller fall back to the next
// precondition. True lets the request go on, and False means the precondition failed.
enum class Cond { None, True, False };

Cond CheckIfMatch(const Request& r, std::string_view etag) {
  const std::string im = r.Header.Get("If-Match");
  if (im.empty()) return Cond::None;
  return ListMatches(im, etag, StrongMatch) ? Cond::True : Cond::False;
}

Cond CheckIfUnmodifiedSince(const Request& r, const std::optional<TimePoint>& modtime) {
  const std::string ius = r.Header.Get("If-Unmodified-Since");
  if (ius.empty() || !modtime) return Cond::None;
  const auto t = ParseHTTPDate(ius);
  if (!t) return Cond::None;
  // HTTP dates carry no fractions. Without the floor, a file changed at 10.5 s and announced as 10
  // s would look newer than the very date the client sends back.
  return std::chrono::floor<std::chrono::seconds>(*modtime) <= *t ? Cond::True : Cond::False;
}

// The result is inverted compared with CheckIfMatch: a matching tag gives False, because the
// client already holds this version.
Cond CheckIfNoneMatch(const Request& r, std::string_view etag) {
  const std::string inm = r.Header.Get("If-None-Match");
  if (inm.empty()) return Cond::None;
  return ListMatches(inm, etag, WeakMatch) ? Cond::False : Cond::True;
}

Cond CheckIfModifiedSince(const Request& r, const std::optional<TimePoint>& modtime) {
  // For other methods the header is ignored, so a False from here can only lead to a 304.
  if (r.Method != "GET" && r.Method != "HEAD") return Cond::None;
  const std::string ims = r.Header.Get("If-Modified-Since");
  if (ims.empty() || !modtime) return Cond::None;
  const auto t = ParseHTTPDate(ims);
  if (!t) return Cond::None;
  return std::chrono::floor<std::chrono::seconds>(*modtime) <= *t ? Cond::False : Cond::True;
}

// Whether "If-Range" lets the range through (RFC 9110 section 13.1.5): a
// strong match of the tag, or exactly the modification time.
bool IfRangeHolds(const Request& r, std::string_view etag, const std::optional<TimePoint>& modtime) {
  const std::string ir = r.Header.Get("If-Range");
  if (ir.empty()) return true;
  const auto [tag, rest] = ScanETag(ir);
  // Exactly one tag is allowed, so anything but blanks after it makes the condition fail and the
  // whole content is sent.
  if (!tag.empty()) return TrimOWS(rest).empty() && StrongMatch(tag, etag);
  if (!modtime) return false;
  const auto t = ParseHTTPDate(ir);
  // Equality and not "<=" as in the other date checks: a part may only be joined to a copy of
  // precisely this version.
  return t && *t == std::chrono::floor<std::chrono::seconds>(*modtime);
}

// The digit loop is needed because from_chars would accept a minus sign. A number too large for
// int64_t gives none, which makes the whole range malformed.
std::optional<int64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A status line's body for the answers without content.
common::Task<void> WriteStatus(ResponseWriter& w, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  (void)co_await w.Respond(status, "", common::Sprintf("%d %s\n", status, StatusText(status)));
}

// Keys keep their dot because ContentTypeByName looks up the extension with it. They are compared
// without regard to case, so ".JPG" finds ".jpg".
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".webmanifest", "application/manifest+json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".txt", "text/plain; charset=utf-8"},
    {".mp4", "video/mp4"},
    {".ts", "video/mp2t"},
    {".wav", "audio/wav"},
    {".zip", "application/zip"},
}};

// Indexed by tm_mon, where 0 is January, and kDays by tm_wday, where 0 is Sunday. Fixed tables
// keep the names English whatever the locale.
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace

common::Task<common::Result<size_t>> StringContent::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  // Reading at or past the end yields 0 bytes, not an error; the test also keeps the subtraction
  // below from wrapping.
  if (offset < 0 || offset >= Size()) co_return size_t(0);
  const size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(offset));
  std::memcpy(buf.data(), data_.data() + offset, n);
  co_return n;
}

common::Result<FileContent> FileContent::Open(const std::string& path) {
  auto f = platform::PositionedFile::OpenRead(path);
  if (!f) return common::Fail(f.error());
  auto st = platform::Stamp(path);
  if (!st) return common::Fail(st.error());
  return FileContent(std::move(*f), st->Size, st->Modified);
}

common::Task<common::Result<size_t>> FileContent::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (offset < 0 || offset >= size_) co_return size_t(0);
  // Cuts the request to the size recorded at opening: with size 100 and offset 90, a buffer of 64
  // bytes is asked to take 10.
  buf = buf.first(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - offset)));
  co_return file_.ReadAt(buf, static_cast<uint64_t>(offset));
}

common::Task<common::Status> ServeFile(ResponseWriter& w, const Request& r, const std::string& path) {
  auto content = FileContent::Open(path);
  if (!content) co_return common::Fail(content.error());
  const auto modified = content->Modified();
  // `content` lives in this coroutine's frame, so it outlasts the awaited call. A read error in
  // there aborts the response and is not reported here; the status is still Ok.
  co_await ServeContent(w, r, path, modified, *content);
  co_return common::Ok();
}

std::string_view ContentTypeByName(std::string_view name) {
  const size_t slash = name.rfind('/');
  // The directory goes first, so the dot in "v1.2/readme" is not taken for an extension. Of
  // several dots the last counts: "app.min.js" is looked up as ".js".
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (EqualFold(e, ext)) return type;
  }
  return "application/octet-stream";
}

// RFC 9110 section 14.1.1: "bytes=" then ranges separated by commas, each
// "first-last", "first-" or "-suffix length".
common::Result<std::vector<ByteRange>> ParseRange(std::string_view value, int64_t size) {
  // For a size of 1000, "bytes=0-99" gives {0, 100}, "bytes=-200" gives {800, 200} and
  // "bytes=990-2000" is clipped to {990, 10}.
  constexpr std::string_view kPrefix = "bytes=";
  value = TrimOWS(value);
  if (value.size() < kPrefix.size() || !EqualFold(value.substr(0, kPrefix.size()), kPrefix)) {
    return common::Fail("invalid range");
  }
  value.remove_prefix(kPrefix.size());
  std::vector<ByteRange> out;
  bool overlap = false;
  bool any = false;
  while (true) {
    const size_t comma = value.find(',');
    const std::string_view item = TrimOWS(value.substr(0, comma));
    // Empty items between commas are skipped, but at least one real item is required in the end.
    if (!item.empty()) {
      any = true;
      const size_t dash = item.find('-');
      if (dash == std::string_view::npos) return common::Fail("invalid range");
      const std::string_view first = TrimOWS(item.substr(0, dash));
      const std::string_view last = TrimOWS(item.substr(dash + 1));
      if (first.empty()) {
        // The last `last` bytes.
        const auto n = ParseDigits(last);
        if (!n) return common::Fail("invalid range");
        // A suffix of 0 bytes, or any suffix of empty content, is well formed but selects nothing,
        // so it is dropped without an error.
        if (*n > 0 && size > 0) {
          const int64_t len = std::min(*n, size);
          out.push_back({size - len, len});
          overlap = true;
        }
      } else {
        const auto start = ParseDigits(first);
        if (!start) return common::Fail("invalid range");
        int64_t end = size - 1;
        if (!last.empty()) {
          const auto e = ParseDigits(last);
          // Compared before clipping, so that "5-3" is malformed while "2000-3000" of 1000 bytes
          // is merely out of reach and dropped below.
          if (!e || *e < *start) return common::Fail("invalid range");
          end = std::min(*e, size - 1);
        }
        if (*start < size) {
          out.push_back({*start, end - *start + 1});
          overlap = true;
        }
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  if (!any) return common::Fail("invalid range");
  // ServeContent compares this exact text to choose 416 over ignoring the header, so both places
  // must change together.
  if (!overlap) return common::Fail("invalid range: failed to overlap");
  return out;
}

std::optional<TimePoint> ParseHTTPDate(std::string_view text) {
  // Formats of RFC 9110 section 5.6.7, the preferred one first.
  static constexpr std::array<const char*, 3> kFormats{"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                                       "%a %b %e %H:%M:%S %Y"};
  if (text.size() > 64) return std::nullopt;
  // strptime needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  for (const char* f : kFormats) {
    // Cleared for each format, since a failed attempt may leave some fields filled.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), f, &tm);
    // The format must use up the whole text; trailing characters rule it out.
    if (end == nullptr || *end != '\0') continue;
    // Reads the fields as UTC, where mktime would apply the local time zone.
    const std::time_t t = ::timegm(&tm);
    // This value is timegm's error mark, so the last second before 1970 is refused as well.
    if (t == static_cast<std::time_t>(-1)) continue;
    // The clock counts nanoseconds and spans only some 292 years either side of 1970; a date beyond
    // that is not one a peer means, and converting it would overflow.
    constexpr auto kSpan = std::chrono::floor<std::chrono::seconds>(TimePoint::duration::max()).count();
    if (t > kSpan || t < -kSpan) continue;
    return std::chrono::system_clock::from_time_t(t);
  }
  return std::nullopt;
}

std::string FormatHTTPDate(TimePoint t) {
  // The same floor as in the precondition checks, so a date sent out and returned by the client
  // compares equal.
  const std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  return common::Sprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[static_cast<size_t>(tm.tm_wday % 7)], tm.tm_mday,
                         kMonths[static_cast<size_t>(tm.tm_mon % 12)], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                         tm.tm_sec);
}

common::Task<void> ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                                std::optional<TimePoint> modtime, Content& content) {
  auto& h = w.Header();
  if (modtime && *modtime > TimePoint{}) {
    h.Set("Last-Modified", FormatHTTPDate(*modtime));
  } else {
    // A time at or before the epoch counts as unknown: no header is sent, and the date checks
    // below yield None.
    modtime.reset();
  }
  // The tag is taken from the response header, so the caller has to set it before this call.
  const std::string etag = h.Get("Etag");

  // Preconditions, in the order of RFC 9110 section 13.2.2.
  Cond c = CheckIfMatch(r, etag);
  // Dates are consulted only when the tag header is absent; a True from If-Match already settles
  // this step.
  if (c == Cond::None) c = CheckIfUnmodifiedSince(r, modtime);
  if (c == Cond::False) {
    co_await WriteStatus(w, 412);
    co_return;
  }
  const bool get_or_head = r.Method == "GET" || r.Method == "HEAD";
  c = CheckIfNoneMatch(r, etag);
  // When If-None-Match is present but no tag matched, c is True and both branches are passed by,
  // so If-Modified-Since is not consulted.
  if (c == Cond::False) {
    if (!get_or_head) {
      co_await WriteStatus(w, 412);
      co_return;
    }
  } else if (c == Cond::None) {
    c = CheckIfModifiedSince(r, modtime);
  }
  if (c == Cond::False) {
    // 304 (RFC 9110 section 15.4.5): the validators, no representation
    // header.
    h.Del("Content-Type");
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    // The tag alone identifies the version, so the date is sent only when there is no tag.
    if (!etag.empty()) h.Del("Last-Modified");
    w.WriteHeader(304);
    co_return;
  }

  if (!h.Has("Content-Type")) h.Set("Content-Type", std::string(ContentTypeByName(name)));
  h.Set("Accept-Ranges", "bytes");
  const int64_t size = content.Size();
  int64_t start = 0;
  int64_t length = size;
  int status = 200;
  const std::string range = r.Header.Get("Range");
  if (!range.empty() && r.Method == "GET" && IfRangeHolds(r, etag, modtime)) {
    auto ranges = ParseRange(range, size);
    if (!ranges && ranges.error().Message() == "invalid range: failed to overlap") {
      h.Set("Content-Range", common::Sprintf("bytes */%d", size));
      co_await WriteStatus(w, 416);
      co_return;
    }
    // One range is served; a malformed value or several ranges are ignored
    // (RFC 9110 section 14.2 lets a server answer the whole content).
    if (ranges && ranges->size() == 1) {
      start = (*ranges)[0].Start;
      length = (*ranges)[0].Length;
      status = 206;
      // The last position is inclusive: start 900 and length 100 of 1000 give "bytes
      // 900-999/1000".
      h.Set("Content-Range", common::Sprintf("bytes %d-%d/%d", start, start + length - 1, size));
    }
  }
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  // The header is already written by now, so HEAD still reports the full length.
  if (r.Method == "HEAD" || length == 0) co_return;
  if (const auto view = content.View()) {
    (void)co_await w.Write(view->substr(static_cast<size_t>(start), static_cast<size_t>(length)));
    co_return;
  }

  // The length is above 0 here, so the buffer is never empty and each pass below asks for at least
  // one byte. 150000 bytes take at least three reads, of 65536, 65536 and 18928.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(length, 64 * 1024)));
  int64_t offset = start;
  const int64_t end = start + length;
  while (offset < end) {
    const auto want = static_cast<size_t>(std::min<int64_t>(end - offset, static_cast<int64_t>(buf.size())));
    auto got = co_await content.ReadAt(std::span<uint8_t>(buf.data(), want), offset);
    // A read of 0 bytes means the content ended before the announced length. Going on would loop
    // forever, and the status is already sent, so the response is cut off.
    if (!got || *got == 0) {
      w.Abort();
      co_return;
    }
    // Only the bytes actually read are sent, and the offset moves by the same count, so short
    // reads are fine. A failed write ends the serving.
    if (!co_await w.Write(std::string_view(reinterpret_cast<const char*>(buf.data()), *got))) co_return;
    offset += static_cast<int64_t>(*got);
  }
}

}  // namespace velm::protocols::httpp
