/*
 * Reads RTSP requests, responses and interleaved frames piece by piece, resuming where the
 * previous call stopped. For a message, MessageParser::Parse cuts the first line by a table of
 * bounded fields and hands each to the owner's StoreField, which checks it, keeps it and picks the
 * next; ParseRest then steps through the header block and the body. `used` grows by the bytes
 * taken, and the caller must drop exactly those before calling again. Results build up directly in
 * the owner's object, so Reset has to renew that object together with the parsing state.
 */
#include "rtsplib/base/parser.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/format.hpp"

namespace rivelka::base {
namespace {

constexpr std::string_view kProtocol = "RTSP/1.0";

// The result owns no bytes, so callers copy whatever must outlast the input buffer with assign or
// append.
std::string_view Text(common::ByteView b) { return common::AsString(b); }

common::Status ExpectByte(uint8_t got, char expected) {
  if (got != static_cast<uint8_t>(expected)) {
    return common::Fail(common::Sprintf("expected '%c', got '%c'", expected, static_cast<char32_t>(got)));
  }
  return common::Ok();
}

common::Status CheckProtocol(common::ByteView field) {
  if (Text(field) != kProtocol) {
    return common::Fail(common::Sprintf("expected '%s', got %v", kProtocol, common::Bytes(field.begin(), field.end())));
  }
  return common::Ok();
}

// Digits only, no sign; nothing when the text is empty, holds another byte
// or overflows.
std::optional<uint64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes, while a digit 6 lowers
    // the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

namespace detail {

// Looks at no more than `limit` bytes, so a delimiter is found at index limit - 1 at the latest.
// With limit 4, "200 " gives 3, "200" asks for more bytes and "2000" fails at once, even if a
// blank follows. An `alt` of -1 matches nothing because a byte converts to 0..255.
common::Result<std::optional<size_t>> FindDelimiter(common::ByteView in, const Field& field) {
  const size_t n = std::min(in.size(), field.limit);
  for (size_t i = 0; i < n; ++i) {
    if (in[i] == field.delim || static_cast<int>(in[i]) == field.alt) return std::optional<size_t>(i);
  }
  if (in.size() >= field.limit) return common::Fail(common::Sprintf("buffer length exceeds %d", field.limit));
  return std::optional<size_t>();
}

// The stage starts at LineLF because it is consulted only once field_ has passed the last field of
// the first line. The header and body belong to the owner, which must clear them itself.
void MessageParser::Reset() {
  field_ = 0;
  stage_ = Stage::LineLF;
  count_ = 0;
  key_.clear();
  value_.clear();
  remaining_ = 0;
}

// Stage::Key begins after the first byte of a header line and ends at its colon; in every other
// stage the source's error passes through unchanged.
common::Error MessageParser::SourceError(common::Error e) const {
  if (stage_ == Stage::Key) return common::Error("value is missing");
  return e;
}

// Each stage either takes its bytes and moves to the next stage, or returns with stage_ unchanged
// so that the next call repeats it. `used` already holds the bytes of the first line, hence the
// additions.
common::Result<bool> MessageParser::ParseRest(common::ByteView in, size_t& used, Header& header, common::Bytes& body) {
  size_t pos = 0;
  const auto need_more = [&] {
    used += pos;
    return false;
  };
  while (true) {
    const common::ByteView rest = in.subspan(pos);
    switch (stage_) {
      case Stage::LineLF: {
        if (rest.empty()) return need_more();
        if (auto ok = ExpectByte(rest[0], '\n'); !ok) return common::Fail(ok.error());
        ++pos;
        stage_ = Stage::LineStart;
        break;
      }
      case Stage::LineStart: {
        if (rest.empty()) return need_more();
        const uint8_t b = rest[0];
        ++pos;
        if (b == '\r') {
          stage_ = Stage::EndLF;
          break;
        }
        // Checked after the CR that ends the block, so a message with exactly 255 header lines
        // still completes; the first byte of another line fails.
        if (count_ >= HeaderMaxEntryCount) {
          return common::Fail(common::Sprintf("headers count exceeds %d", HeaderMaxEntryCount));
        }
        key_.assign(1, static_cast<char>(b));
        stage_ = Stage::Key;
        break;
      }
      case Stage::EndLF: {
        if (rest.empty()) return need_more();
        if (auto ok = ExpectByte(rest[0], '\n'); !ok) return common::Fail(ok.error());
        ++pos;
        remaining_ = 0;
        if (auto it = header.find("Content-Length"); it != header.end() && it->second.size() == 1) {
          const auto n = ParseDecimal(it->second[0]);
          if (!n) return common::Fail("invalid Content-Length");
          // Bounding the length here also bounds the reservation below, which happens before any
          // body byte has arrived.
          if (*n > RTSPMaxBodySize) {
            return common::Fail(common::Sprintf("Content-Length exceeds %d (it's %d)", RTSPMaxBodySize, *n));
          }
          remaining_ = *n;
        }
        if (remaining_ == 0) {
          stage_ = Stage::Done;
          used += pos;
          return true;
        }
        body.reserve(static_cast<size_t>(remaining_));
        stage_ = Stage::Body;
        break;
      }
      case Stage::Key: {
        // The first byte is read already: the rest of the key and the colon
        // take at most HeaderMaxKeyLength - 1 bytes.
        auto at = FindDelimiter(rest, {HeaderMaxKeyLength - 1, ':'});
        // Replaces the "buffer length exceeds" error: a key without a colon within its limit reads
        // as a header without a value.
        if (!at) return common::Fail("value is missing");
        if (!*at) return need_more();
        key_.append(Text(rest.first(**at)));
        pos += **at + 1;
        stage_ = Stage::Blanks;
        break;
      }
      // Blanks are consumed as they come, so they don't count towards the value's limit and may be
      // split across calls. Blanks after the value are kept, which makes a Content-Length of "5 "
      // invalid.
      case Stage::Blanks: {
        while (pos < in.size() && in[pos] == ' ') ++pos;
        if (pos == in.size()) return need_more();
        stage_ = Stage::Value;
        break;
      }
      case Stage::Value: {
        auto at = FindDelimiter(rest, {HeaderMaxValueLength, '\r'});
        if (!at) return common::Fail(at.error());
        if (!*at) return need_more();
        value_.assign(Text(rest.first(**at)));
        pos += **at + 1;
        stage_ = Stage::ValueLF;
        break;
      }
      case Stage::ValueLF: {
        if (rest.empty()) return need_more();
        if (auto ok = ExpectByte(rest[0], '\n'); !ok) return common::Fail(ok.error());
        ++pos;
        // The value is stored only once its line feed is confirmed. Values of a repeated key
        // gather under one normalized key in order of arrival.
        header[HeaderKeyNormalize(key_)].push_back(std::move(value_));
        // A moved-from string has an unspecified content, so it is emptied explicitly.
        value_.clear();
        ++count_;
        stage_ = Stage::LineStart;
        break;
      }
      case Stage::Body: {
        // Takes no more than the body still lacks, leaving the bytes of a following message in the
        // buffer. With 10 bytes outstanding and 4 buffered, it appends 4, keeps 6 in remaining_
        // and returns false.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(remaining_, rest.size()));
        body.insert(body.end(), rest.begin(), rest.begin() + static_cast<ptrdiff_t>(n));
        pos += n;
        remaining_ -= n;
        used += pos;
        if (remaining_ > 0) return false;
        stage_ = Stage::Done;
        return true;
      }
      // Further calls consume nothing and report completion again until Reset.
      case Stage::Done:
        used += pos;
        return true;
    }
  }
}

}  // namespace detail

namespace {

// The fields of a request line, "METHOD target RTSP/1.0\r".
enum RequestField : size_t { kMethod, kTarget, kRequestProtocol, kRequestLineEnd };
// Indexed by RequestField, so the order must match. kRequestLineEnd equals the table's size, 3,
// and returning it is what ends the first line.
constexpr detail::Field kRequestLine[] = {
    {RequestMaxMethodLength, ' '}, {RequestMaxURLLength, ' '}, {RequestMaxProtocolLength, '\r'}};

// The fields of a status line, "RTSP/1.0 code phrase\r"; the phrase may be
// missing along with its blank.
enum ResponseField : size_t { kResponseProtocol, kCode, kPhrase, kStatusLineEnd };
// The code alone has a second delimiter: a CR there means that no phrase follows.
constexpr detail::Field kStatusLine[] = {{ResponseMaxProtocolLength, ' '},
                                        {ResponseMaxStatusCodeLength, ' ', '\r'},
                                        {ResponseMaxStatusMessageLength, '\r'}};

}  // namespace

void RequestParser::Reset() {
  // Take moves the request out, and body bytes are appended, so the next message needs a fresh
  // object.
  req_ = Request{};
  msg_.Reset();
}

common::Result<bool> RequestParser::Parse(common::ByteView in, size_t& used) {
  return msg_.Parse(
      in, used, kRequestLine, [this](size_t index, common::ByteView field, uint8_t) { return StoreField(index, field); },
      req_.Header, req_.Body);
}

common::Result<size_t> RequestParser::StoreField(size_t index, common::ByteView field) {
  switch (index) {
    case kMethod:
      if (field.empty()) return common::Fail("empty method");
      req_.Method.assign(Text(field));
      return kTarget;
    case kTarget: {
      const std::string_view target = Text(field);
      // The target "*" names no URL, so req_.URL stays as Reset left it.
      if (target != "*") {
        auto u = ParseURL(target);
        if (!u) return common::Fail(common::Sprintf("invalid URL (%v)", target));
        req_.URL = std::move(*u);
      }
      return kRequestProtocol;
    }
    default:
      if (auto ok = CheckProtocol(field); !ok) return common::Fail(ok.error());
      return kRequestLineEnd;
  }
}

void ResponseParser::Reset() {
  res_ = Response{};
  msg_.Reset();
}

common::Result<bool> ResponseParser::Parse(common::ByteView in, size_t& used) {
  return msg_.Parse(
      in, used, kStatusLine,
      [this](size_t index, common::ByteView field, uint8_t delim) { return StoreField(index, field, delim); },
      res_.Header, res_.Body);
}

common::Result<size_t> ResponseParser::StoreField(size_t index, common::ByteView field, uint8_t delim) {
  switch (index) {
    case kResponseProtocol:
      if (auto ok = CheckProtocol(field); !ok) return common::Fail(ok.error());
      return kCode;
    case kCode: {
      // At most three digits: the code always fits.
      const auto code = ParseDecimal(Text(field));
      if (!code) return common::Fail("unable to parse status code");
      res_.StatusCode = static_cast<StatusCode>(*code);
      // "200 OK" goes on to the phrase, whereas "200" followed directly by CR ends the line and
      // leaves StatusMessage untouched.
      return delim == ' ' ? kPhrase : kStatusLineEnd;
    }
    default:
      // Only CR ends this field, so a phrase such as "Not Found" keeps its inner blank.
      res_.StatusMessage.assign(Text(field));
      return kStatusLineEnd;
  }
}

void InterleavedFrameParser::Reset() {
  stage_ = Stage::Header;
  remaining_ = 0;
  fr_.Channel = 0;
  // A fresh payload each time: the previous one may have been kept.
  fr_.Payload = common::Bytes();
}

common::Result<bool> InterleavedFrameParser::Parse(common::ByteView in, size_t& used) {
  switch (stage_) {
    case Stage::Header: {
      // The four header bytes are taken together or not at all; with fewer, `used` stays unchanged
      // and the caller must keep them buffered.
      if (in.size() < 4) return false;
      if (in[0] != InterleavedFrameMagicByte) {
        return common::Fail(common::Sprintf("invalid magic byte (0x%.2x)", unsigned{in[0]}));
      }
      fr_.Channel = in[1];
      // The length is big-endian: bytes 0x01 0x02 give 258, and the largest possible payload is
      // 65535 bytes.
      remaining_ = (size_t{in[2]} << 8) | in[3];
      fr_.Payload.reserve(remaining_);
      used += 4;
      in = in.subspan(4);
      stage_ = Stage::Payload;
      // Payload bytes that came with the header are taken in the same call, and a frame of length
      // 0 completes here without needing more input.
      [[fallthrough]];
    }
    case Stage::Payload: {
      const size_t n = std::min(remaining_, in.size());
      fr_.Payload.insert(fr_.Payload.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(n));
      used += n;
      remaining_ -= n;
      if (remaining_ > 0) return false;
      stage_ = Stage::Done;
      return true;
    }
    case Stage::Done:
      return true;
  }
  return true;
}

}  // namespace rivelka::base
