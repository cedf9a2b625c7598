#include "internal/protocols/mpegts/buffered_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/test_util.hpp"

namespace velm::protocols::mpegts {
namespace {

using common::testing::ErrorOf;

// Records the size of every write; fails from the n-th one on.
class Sink final : public common::Writer {
 public:
  size_t FailFrom = SIZE_MAX;
  std::vector<size_t> Sizes;
  common::Bytes Data;

  common::Status Write(common::ByteView d) override {
    if (Sizes.size() >= FailFrom) return common::Fail("broken pipe");
    Sizes.push_back(d.size());
    Data.insert(Data.end(), d.begin(), d.end());
    return common::Ok();
  }
};

// Full buffers of whole 188-byte packets, then the rest at the flush; a
// write of a buffer or more that meets an empty buffer goes through at once.
TEST(BufferedWriter, PassesFullBuffersOn) {
  struct Case {
    std::string name;
    std::vector<size_t> writes;  // sizes, in packets of 188 bytes; 0 is a flush
    std::vector<size_t> sent;    // sizes that reached the sink, in packets
  } cases[] = {
      {"packets one by one", {1, 1, 1, 1, 1, 0}, {2, 2, 1}},
      {"flush of nothing", {0, 2, 0, 0}, {2}},
      {"large write, buffer empty", {9, 0}, {9}},
      {"large write, buffer holding one", {1, 9, 0}, {2, 8}},
      {"buffer filled exactly", {1, 1, 0}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sink sink;
    BufferedWriter bw(sink, 2 * 188);
    common::Bytes all;
    uint8_t next = 0;
    for (size_t n : c.writes) {
      if (n == 0) {
        ASSERT_TRUE(bw.Flush());
        EXPECT_EQ(bw.Buffered(), 0u);
        continue;
      }
      common::Bytes b(n * 188);
      for (auto& x : b) x = next++;
      all.insert(all.end(), b.begin(), b.end());
      ASSERT_TRUE(bw.Write(b));
    }
    std::vector<size_t> sent;
    for (size_t s : sink.Sizes) {
      EXPECT_EQ(s % 188, 0u);
      sent.push_back(s / 188);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(sink.Data, all);
  }
}

// The first error of the connection sticks.
TEST(BufferedWriter, ErrorSticks) {
  Sink sink;
  sink.FailFrom = 1;
  BufferedWriter bw(sink, 188);
  common::Bytes p(188, 1);
  ASSERT_TRUE(bw.Write(p));
  ASSERT_TRUE(bw.Flush());
  ASSERT_TRUE(bw.Write(p));
  EXPECT_EQ(ErrorOf(bw.Flush()), "broken pipe");
  sink.FailFrom = SIZE_MAX;
  EXPECT_EQ(ErrorOf(bw.Write(common::Bytes(10, 2))), "broken pipe");
  EXPECT_EQ(ErrorOf(bw.Flush()), "broken pipe");
  EXPECT_EQ(sink.Sizes, std::vector<size_t>{188});
}

}  // namespace
}  // namespace velm::protocols::mpegts
