#include "medialib/rewindablereader/reader.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace pelkora::rewindablereader {
namespace {

using Bytes = std::vector<uint8_t>;

// A source that hands out at most `chunk` bytes per read, counting its reads.
class ChunkedSource : public common::Reader {
 public:
  ChunkedSource(Bytes data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}

  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    ++reads;
    if (pos_ == data_.size()) return common::Fail(common::ErrEOF);
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

  int reads = 0;

 private:
  Bytes data_;
  size_t chunk_;
  size_t pos_ = 0;
};

Bytes Sequence(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13);
  return b;
}

TEST(RewindableReader, ReplaysThenPassesThrough) {
  const Bytes data = Sequence(100);
  ChunkedSource src(data, 30);
  Reader r;
  r.R = &src;

  Bytes got;
  Bytes buf(64);
  for (int i = 0; i < 2; ++i) {  // records 30 + 30 bytes
    auto n = r.Read(buf);
    ASSERT_TRUE(n);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 60));
  r.Rewind();
  r.Rewind();  // a second call changes nothing

  // A small buffer takes the first entry in pieces; one read never spans two entries.
  std::vector<size_t> sizes;
  got.clear();
  Bytes small(20);
  const int reads_before = src.reads;
  for (int i = 0; i < 3; ++i) {
    auto n = r.Read(small);
    ASSERT_TRUE(n);
    sizes.push_back(*n);
    got.insert(got.end(), small.begin(), small.begin() + static_cast<ptrdiff_t>(*n));
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{20, 10, 20}));
  auto n = r.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  got.insert(got.end(), buf.begin(), buf.begin() + 10);
  EXPECT_EQ(src.reads, reads_before);
  EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 60));

  // Then straight from the input, to its end.
  got.clear();
  while (true) {
    auto m = r.Read(buf);
    if (!m) {
      EXPECT_TRUE(m.error().Is(common::ErrEOF));
      break;
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*m));
  }
  EXPECT_EQ(got, Bytes(data.begin() + 60, data.end()));
}

TEST(RewindableReader, RecordingLimit) {
  // Reads of 1316 bytes: 796 of them (1,047,536 bytes) are recorded, the 797th fails.
  const Bytes data = Sequence(800 * 1316);
  ChunkedSource src(data, 1316);
  Reader r;
  r.R = &src;
  Bytes buf(1316);
  for (int i = 0; i < 796; ++i) ASSERT_TRUE(r.Read(buf)) << i;
  auto n = r.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrMaxRecordedSizeExceeded));
  EXPECT_EQ(n.error().Message(), "max recorded size exceeded");

  // What was recorded is replayed intact.
  r.Rewind();
  size_t total = 0;
  bool same = true;
  for (int i = 0; i < 796; ++i) {
    auto m = r.Read(buf);
    ASSERT_TRUE(m);
    same = same && std::equal(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*m), data.begin() + static_cast<ptrdiff_t>(total));
    total += *m;
  }
  EXPECT_EQ(total, 1'047'536u);
  EXPECT_TRUE(same);
}

TEST(RewindableReader, InputErrorsPassThrough) {
  ChunkedSource src({}, 10);
  Reader r;
  r.R = &src;
  Bytes buf(10);
  auto n = r.Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(common::ErrEOF));
  EXPECT_EQ(r.Read(std::span<uint8_t>{}), 0u);
}

}  // namespace
}  // namespace pelkora::rewindablereader
