#include "internal/stream/decode_times.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "internal/stream/test_support.hpp"

namespace velm::stream {
namespace {

using testing::AU;
using testing::H264WithBFrames;

const std::vector<uint8_t> kSEI = {0x06, 0x05, 0x01, 0x00, 0x80};  // user data, no picture

// Key frames at units 0, 10, 20, ...
std::vector<AU> Units(int gops) { return H264WithBFrames(gops, 10); }

std::vector<common::ByteView> Views(const AU& au) { return {au.nalus.begin(), au.nalus.end()}; }

// The times of one extractor of its own started at unit `start`.
std::vector<std::optional<int64_t>> Own(const std::vector<AU>& aus, size_t start) {
  std::vector<std::optional<int64_t>> out(aus.size());
  pelkora::h264::DTSExtractor x;
  x.Initialize();
  for (size_t i = start; i < aus.size(); ++i) {
    auto views = Views(aus[i]);
    auto d = x.Extract(pelkora::h264::NALUs(views.begin(), views.end()), aus[i].pts);
    if (d) out[i] = *d;
  }
  return out;
}

TEST(DecodeTimes, EachReaderGetsTheTimesOfItsStartPointAndRunsThatMeetMerge) {
  const auto aus = Units(6);
  DecodeTimes dt(DecodeTimes::Codec::H264);
  // Reader 0 from the start; reader 1 joins within the second GOP (it
  // starts at the third, unit 20); reader 2 with reader 1.
  std::vector<uint32_t> runs = {DecodeTimes::waiting};
  const size_t joins = 14;
  std::vector<std::vector<std::optional<int64_t>>> got(3, std::vector<std::optional<int64_t>>(aus.size()));
  size_t most_runs = 0;
  for (size_t i = 0; i < aus.size(); ++i) {
    if (i == joins) runs.insert(runs.end(), {DecodeTimes::waiting, DecodeTimes::waiting});
    auto views = Views(aus[i]);
    dt.Extract(views, aus[i].pts, aus[i].idr, runs);
    for (size_t r = 0; r < runs.size(); ++r) {
      if (runs[r] != DecodeTimes::waiting) got[r][i] = dt.ResultOf(runs[r]).DTS;
    }
    most_runs = std::max(most_runs, dt.Runs());
    dt.Settle(runs);
  }
  EXPECT_EQ(got[0], Own(aus, 0));
  EXPECT_EQ(got[1], Own(aus, 20));
  EXPECT_EQ(got[2], got[1]);
  EXPECT_EQ(most_runs, 2U);
  // The later run has learnt the reorder depth and caught up: one run is left.
  EXPECT_EQ(dt.Runs(), 1U);
  EXPECT_EQ(runs[0], runs[1]);
}

TEST(DecodeTimes, UnitsWithoutPictureAndRefusedUnits) {
  const auto aus = Units(3);
  DecodeTimes dt(DecodeTimes::Codec::H264);
  std::vector<uint32_t> runs = {DecodeTimes::waiting};

  // Before a random-access unit nothing runs.
  auto views = Views(aus[1]);
  dt.Extract(views, aus[1].pts, false, runs);
  EXPECT_EQ(runs[0], DecodeTimes::waiting);
  EXPECT_EQ(dt.Runs(), 0U);

  for (size_t i = 0; i < 4; ++i) {
    views = Views(aus[i]);
    dt.Extract(views, aus[i].pts, aus[i].idr, runs);
    ASSERT_TRUE(dt.ResultOf(runs[0]).DTS);
    dt.Settle(runs);
  }
  // A unit without a picture has no time and leaves the run as it was.
  const std::vector<common::ByteView> sei = {kSEI};
  dt.Extract(sei, aus[4].pts, false, runs);
  EXPECT_FALSE(dt.ResultOf(runs[0]).DTS);
  EXPECT_FALSE(dt.ResultOf(runs[0]).Err);
  dt.Settle(runs);
  views = Views(aus[4]);
  dt.Extract(views, aus[4].pts, false, runs);
  EXPECT_EQ(dt.ResultOf(runs[0]).DTS, Own(aus, 0)[4]);
  dt.Settle(runs);

  // A unit whose time would go back is refused: the run ends with the
  // reason, its reader waits for the next random-access unit.
  views = Views(aus[5]);
  dt.Extract(views, 0, false, runs);
  EXPECT_FALSE(dt.ResultOf(runs[0]).DTS);
  ASSERT_TRUE(dt.ResultOf(runs[0]).Err);
  EXPECT_NE(dt.ResultOf(runs[0]).Err->Message().find("DTS"), std::string::npos);
  dt.Settle(runs);
  EXPECT_EQ(runs[0], DecodeTimes::waiting);
  EXPECT_EQ(dt.Runs(), 0U);
  views = Views(aus[10]);
  dt.Extract(views, aus[10].pts, true, runs);
  EXPECT_EQ(dt.ResultOf(runs[0]).DTS, aus[10].pts);
}

TEST(DecodeTimes, RunsWithoutReadersGo) {
  const auto aus = Units(2);
  DecodeTimes dt(DecodeTimes::Codec::H264);
  std::vector<uint32_t> runs = {DecodeTimes::waiting};
  auto views = Views(aus[0]);
  dt.Extract(views, aus[0].pts, true, runs);
  dt.Settle(runs);
  ASSERT_EQ(dt.Runs(), 1U);
  runs.clear();  // the reader was removed
  views = Views(aus[1]);
  dt.Extract(views, aus[1].pts, false, runs);
  dt.Settle(runs);
  EXPECT_EQ(dt.Runs(), 0U);
}

}  // namespace
}  // namespace velm::stream
