#include "rtsplib/base64streamreader/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/test_util.hpp"

namespace rivelka::base64streamreader {
namespace {

using common::testing::ErrorOf;

common::Bytes B(std::string_view s) { return {s.begin(), s.end()}; }

// Pushes `text` in pieces cut at `cuts` and takes everything after each.
common::Result<common::Bytes> DecodeSplit(std::string_view text, const std::vector<size_t>& cuts) {
  Decoder d;
  common::Bytes out;
  size_t start = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(text.size());
  for (size_t end : ends) {
    auto st = d.Push(common::ByteView(reinterpret_cast<const uint8_t*>(text.data()) + start, end - start));
    if (!st) return common::Fail(st.error());
    uint8_t buf[3];
    while (size_t n = d.Take(buf)) out.insert(out.end(), buf, buf + n);
    start = end;
  }
  return out;
}

TEST(Base64StreamReader, Streams) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty with `error`
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"one block", common::Base64Encode(B("OPTIONS rtsp://h/ RTSP/1.0\r\n")), "OPTIONS rtsp://h/ RTSP/1.0\r\n"},
      // Writes of 1, 2 and 3 bytes each encoded on their own.
      {"blocks of every padding",
       common::Base64Encode(B("a")) + common::Base64Encode(B("bc")) + common::Base64Encode(B("def")) +
           common::Base64Encode(B("ghij")),
       "abcdefghij"},
      {"unpadded then two padding", common::Base64Encode(B("abc")) + common::Base64Encode(B("d")), "abcd"},
      {"empty", "", ""},
      {"line break", common::Base64Encode(B("abc")) + "\r\nYWJj", "", "illegal base64 data at input byte 4"},
      {"outside the alphabet", "ab*d", "", "illegal base64 data at input byte 2"},
      {"padding inside a group", "ab=d", "", "illegal base64 data at input byte 0"},
      {"padding first", "====", "", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    // Whole, then split at every byte, then split at every two places.
    std::vector<std::vector<size_t>> splits = {{}};
    for (size_t i = 1; i < c.text.size(); ++i) splits.push_back({i});
    for (size_t i = 1; i < c.text.size(); ++i) {
      for (size_t j = i + 1; j < c.text.size(); ++j) splits.push_back({i, j});
    }
    for (const auto& cuts : splits) {
      auto r = DecodeSplit(c.text, cuts);
      std::string where = std::string(c.name) + " cut at";
      for (size_t cut : cuts) where += " " + std::to_string(cut);
      if (c.error) {
        EXPECT_FALSE(r) << where;
        if (!r) {
          EXPECT_NE(ErrorOf(r).find("illegal base64 data"), std::string::npos) << where << ": " << ErrorOf(r);
        }
      } else {
        ASSERT_TRUE(r) << where << ": " << ErrorOf(r);
        EXPECT_EQ(std::string(r->begin(), r->end()), c.want) << where;
      }
    }
    if (c.error) {
      EXPECT_EQ(ErrorOf(DecodeSplit(c.text, {})), c.error) << c.name;
    }
  }
}

TEST(Base64StreamReader, ErrorEndsTheStream) {
  Decoder d;
  EXPECT_FALSE(d.Push(B("ab\ncd==")));
  EXPECT_FALSE(d.Push(B("YWJj")));
  uint8_t buf[8];
  EXPECT_EQ(d.Take(buf), 0u);
}

// A source that gives its pieces one per read, then an error.
class Pieces : public common::Reader {
 public:
  std::vector<common::Bytes> Items;
  size_t Next = 0;
  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (Next == Items.size()) return common::Fail(common::ErrEOF);
    const auto& p = Items[Next++];
    EXPECT_LE(p.size(), buf.size());
    std::copy(p.begin(), p.end(), buf.begin());
    return p.size();
  }
};

TEST(Base64StreamReader, Reader) {
  Pieces src;
  // Two blocks back to back, the first without padding and the second
  // ending with "==" and arriving over several reads.
  src.Items = {B("YWJj"), B("ZA"), B("="), B("=")};
  Reader r;
  r.R = &src;
  std::string got;
  uint8_t buf[2];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      EXPECT_EQ(ErrorOf(n), "EOF");
      break;
    }
    got.append(buf, buf + *n);
  }
  EXPECT_EQ(got, "abcd");
}

}  // namespace
}  // namespace rivelka::base64streamreader
