#include "internal/protocols/moq/varint/varint.hpp"

#include <algorithm>
#include <cstring>

#include "common/io.hpp"

namespace velm::protocols::moq::varint {

namespace {

// The prefix of the first byte of each length (index: length), and the mask
// of the value bits it keeps.
constexpr uint8_t kPrefix[10] = {0, 0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
constexpr uint8_t kMask[10] = {0, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01, 0x00, 0x00};

}  // namespace

size_t Put(std::span<uint8_t> buf, uint64_t v) noexcept {
  const size_t n = Size(v);
  // The bytes after the first carry the low 8·(n−1) bits; the first byte the
  // rest under its prefix (nothing for 8 and 9 bytes, whose value bits all
  // follow).
  for (size_t i = n - 1; i >= 1; --i) {
    buf[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  buf[0] = static_cast<uint8_t>(kPrefix[n] | (static_cast<uint8_t>(v) & kMask[n]));
  return n;
}

uint64_t Get(common::ByteView buf) noexcept {
  const size_t n = SizeOf(buf[0]);
  uint64_t v = buf[0] & kMask[n];
  for (size_t i = 1; i < n; ++i) v = (v << 8) | buf[i];
  return v;
}

common::Result<size_t> Varint::Unmarshal(common::ByteView buf) {
  if (buf.empty() || buf.size() < SizeOf(buf[0])) return common::Fail("not enough bytes");
  Value = Get(buf);
  return SizeOf(buf[0]);
}

common::Bytes Varint::Marshal() const {
  common::Bytes out(MarshalSize());
  MarshalTo(out);
  return out;
}

common::Status Varint::Read(common::BufferedReader& br) {
  Parser p;
  while (true) {
    size_t used = 0;
    const bool done = p.Parse(br.Buffered(), used);
    br.Discard(used);
    if (done) {
      Value = p.Value();
      return common::Ok();
    }
    if (auto f = br.Fill(); !f) {
      if (f.error().Kind() == &common::ErrEOF && p.Inside()) return common::Fail(common::ErrUnexpectedEOF);
      return common::Fail(std::move(f.error()));
    }
  }
}

bool Parser::Parse(common::ByteView in, size_t& used) noexcept {
  if (len_ != 0 && got_ == len_) return true;
  if (len_ == 0) {
    if (in.empty()) return false;
    len_ = static_cast<uint8_t>(SizeOf(in[0]));
    if (in.size() >= len_) {
      // The usual case: the whole varint is at hand.
      value_ = Get(in);
      got_ = len_;
      used += len_;
      return true;
    }
  }
  const size_t n = std::min<size_t>(in.size(), len_ - got_);
  std::memcpy(buf_.data() + got_, in.data(), n);
  got_ = static_cast<uint8_t>(got_ + n);
  used += n;
  if (got_ < len_) return false;
  value_ = Get(buf_);
  return true;
}

}  // namespace velm::protocols::moq::varint
