#include "rtmplib/codecs/codecs.hpp"

#include <gtest/gtest.h>

namespace marvoth::codecs {
namespace {

TEST(Codecs, IDs) {
  const std::vector<std::tuple<Codec, uint32_t, bool>> cases = {
      {H264{}, 7, true},
      {H265{}, 0x68766331, true},
      {AV1{}, 0x61763031, true},
      {VP9{}, 0x76703039, true},
      {MPEG4Audio{}, 10, false},
      {MPEG1Audio{}, 2, false},
      {G711{false, 1}, 7, false},
      {G711{true, 2}, 8, false},
      {LPCM{}, 3, false},
      {Opus{}, 0x4F707573, false},
      {AC3{}, 0x61632D33, false},
      {FLAC{}, 0x664C6143, false},
  };
  for (const auto& [c, id, video] : cases) {
    EXPECT_EQ(ID(c), id) << c.index();
    EXPECT_EQ(IsVideo(c), video) << c.index();
  }
}

}  // namespace
}  // namespace marvoth::codecs
