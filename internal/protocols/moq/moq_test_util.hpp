// Helpers of the wire tests (included by *_test.cpp files only): annotated
// byte fixtures and the reads of a fixture cut or split at every position.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/buffered_reader.hpp"
#include "common/bytes.hpp"
#include "common/encoding.hpp"
#include "common/io.hpp"

namespace velm::protocols::moq::testing {

// A fixture written in hexadecimal with "|" where an exact read begins (a
// field boundary, where the stream may end with ErrEOF); blanks and commas
// are ignored. "71|01|00|00|04|06 C1 5F 90|02|41 42" is a header (type,
// alias, group) and an object (id delta, properties length, properties,
// payload length, payload); a varint of several bytes is two reads, "C0|40 00".
struct Fixture {
  common::Bytes Bytes;
  std::vector<bool> Boundary;  // per position 0..size: an exact read begins there (or the data ends)
};

inline Fixture Annotated(std::string_view text) {
  Fixture f;
  std::string hex;
  std::vector<size_t> marks = {0};
  for (char c : text) {
    if (c == '|') {
      marks.push_back(hex.size() / 2);
    } else if (std::isxdigit(static_cast<unsigned char>(c)) != 0) {
      hex.push_back(c);
    }
  }
  auto b = common::HexDecode(hex);
  EXPECT_TRUE(b) << text;
  if (b) f.Bytes = std::move(*b);
  f.Boundary.assign(f.Bytes.size() + 1, false);
  for (size_t m : marks) f.Boundary[std::min(m, f.Bytes.size())] = true;
  f.Boundary[f.Bytes.size()] = true;
  return f;
}

// The bytes of a hexadecimal text in which blanks, commas and "|" may
// separate the bytes.
inline common::Bytes Hex(std::string_view text) { return Annotated(text).Bytes; }

// A source that hands out the data in pieces (each read ends at the next
// cut), then ErrEOF.
class PieceReader : public common::Reader {
 public:
  PieceReader(common::ByteView data, std::vector<size_t> cuts) : data_(data), cuts_(std::move(cuts)) {}

  [[nodiscard]] common::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ == data_.size()) return common::Fail(common::ErrEOF);
    size_t limit = data_.size();
    for (size_t c : cuts_) {
      if (c > pos_) {
        limit = std::min(c, data_.size());
        break;
      }
    }
    const size_t n = std::min(buf.size(), limit - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  common::ByteView data_;
  std::vector<size_t> cuts_;
  size_t pos_ = 0;
};

// `read` (BufferedReader& -> Result<T>) on the fixture cut after every
// position k below its size: ErrEOF where an exact read begins, else
// ErrUnexpectedEOF.
template <typename Read>
void ExpectEveryCut(const Fixture& f, Read read) {
  for (size_t k = 0; k < f.Bytes.size(); ++k) {
    PieceReader src(common::ByteView(f.Bytes).first(k), {});
    common::BufferedReader br(src, 7);
    auto r = read(br);
    ASSERT_FALSE(r) << "cut at " << k;
    const common::ErrorKind* want = f.Boundary[k] ? &common::ErrEOF : &common::ErrUnexpectedEOF;
    EXPECT_EQ(r.error().Kind(), want) << "cut at " << k << ": " << r.error().Message();
  }
}

// `read` on the whole fixture split in two at every position, and one byte
// per read: each gives `check(result)` the same way.
template <typename Read, typename Check>
void ExpectEverySplit(const common::Bytes& data, Read read, Check check) {
  for (size_t k = 0; k <= data.size(); ++k) {
    PieceReader src(data, {k});
    common::BufferedReader br(src, 7);
    SCOPED_TRACE("split at " + std::to_string(k));
    check(read(br));
  }
  std::vector<size_t> every;
  for (size_t i = 1; i < data.size(); ++i) every.push_back(i);
  PieceReader src(data, every);
  common::BufferedReader br(src, 1);
  SCOPED_TRACE("one byte per read");
  check(read(br));
}

}  // namespace velm::protocols::moq::testing
