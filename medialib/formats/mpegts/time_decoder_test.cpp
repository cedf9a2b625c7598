/*
 * Runs TimeDecoder over short timestamp lists and compares the whole output with the expected
 * list, so an error in one step also shows in the values that build on it.
 */
#include "medialib/formats/mpegts/time_decoder.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace pelkora::mpegts {
namespace {

TEST(TimeDecoder, Decode) {
  constexpr int64_t Wrap = int64_t{1} << 33;
  struct Case {
    const char* name;
    std::vector<int64_t> in;
    std::vector<int64_t> out;
  };
  // Outputs are running totals. For {100, Wrap - 100} the masked forward distance is Wrap - 200,
  // which is above 0xFFFFFFFF, so the step counts as 200 back and decodes to -200.
  const Case cases[] = {
      {"first is zero, then distances", {90000, 93000, 96000}, {0, 3000, 6000}},
      {"forward across the wrap", {8'589'934'000, 100}, {0, 692}},
      {"backward step", {1000, 500}, {0, -500}},
      {"backward across the wrap", {100, Wrap - 100, 100}, {0, -200, 0}},
      {"several wraps", {Wrap - 10, 10, Wrap - 10, 10}, {0, 20, 0, 20}},
      {"long forward run over two wraps",
       {0, Wrap / 4, Wrap / 2, 3 * Wrap / 4, 0, Wrap / 4, Wrap / 2, 3 * Wrap / 4, 0},
       {0, Wrap / 4, Wrap / 2, 3 * Wrap / 4, Wrap, 5 * Wrap / 4, 3 * Wrap / 2, 7 * Wrap / 4, 2 * Wrap}},
      {"step of 2^32 - 1 is forward", {0, 0xFFFFFFFF}, {0, 0xFFFFFFFF}},
      {"step of 2^32 is backward", {0, 0x100000000}, {0, -0x100000000}},
      {"only the low 33 bits count", {Wrap + 5, 10, -Wrap + 20}, {0, 5, 15}},
      {"negative input", {-1, 0}, {0, 1}},
      {"same value", {42, 42}, {0, 0}},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh decoder, because the first timestamp fixes the zero point for all
    // later ones.
    TimeDecoder d;
    d.Initialize();
    std::vector<int64_t> got;
    for (int64_t ts : c.in) got.push_back(d.Decode(ts));
    EXPECT_EQ(got, c.out) << c.name;
  }
}

}  // namespace
}  // namespace pelkora::mpegts
