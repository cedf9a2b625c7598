// Test helpers: the checks that tests of readers and writers of bitstream
// structures repeat case after case (a round trip through bytes, tables of
// inputs the reader refuses and of records the writer refuses), and a packer
// of (value, width) fields for fixtures stated as syntax elements.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/test_util.hpp"
#include "medialib/bits/bits.hpp"

namespace pelkora::testing {

using common::testing::ErrorOf;

// An input that a reader refuses, with the error it gives.
struct UnmarshalErrorCase {
  const char* name;
  std::vector<uint8_t> in;
  std::string error;
};

// Each input, read by a fresh T, fails with its error.
template <typename T>
void ExpectUnmarshalErrors(std::initializer_list<UnmarshalErrorCase> cases) {
  for (const auto& c : cases) {
    T got;
    EXPECT_EQ(ErrorOf(got.Unmarshal(c.in)), c.error) << c.name;
  }
}

// A record that a writer refuses, with the error it gives.
template <typename T>
struct MarshalErrorCase {
  const char* name;
  T record;
  std::string error;
};

// Writing each record fails with its error.
template <typename T>
void ExpectMarshalErrors(std::initializer_list<MarshalErrorCase<T>> cases) {
  for (const auto& c : cases) {
    auto out = c.record.Marshal();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Message(), c.error) << c.name;
  }
}

// A fresh T reads `bytes` as `record`, and `record` is written as `bytes`.
template <typename T>
void ExpectRoundTrip(const char* name, const T& record, const std::vector<uint8_t>& bytes) {
  T got;
  ASSERT_EQ(ErrorOf(got.Unmarshal(bytes)), "") << name;
  EXPECT_EQ(got, record) << name;
  auto out = record.Marshal();
  ASSERT_TRUE(out) << name << ": " << out.error().Message();
  EXPECT_EQ(*out, bytes) << name;
}

// (value, width) fields, written most significant bit first.
using Fields = std::vector<std::pair<uint64_t, int>>;

// Packs the fields, padding the last byte with zeros.
inline std::vector<uint8_t> Pack(const Fields& fields) {
  int64_t n = 0;
  for (const auto& f : fields) n += f.second;
  std::vector<uint8_t> out(static_cast<size_t>((n + 7) / 8));
  int64_t pos = 0;
  for (const auto& [v, width] : fields) bits::WriteBitsUnsafe(out, pos, v, width);
  return out;
}

}  // namespace pelkora::testing
