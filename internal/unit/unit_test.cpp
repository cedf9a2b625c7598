#include "internal/unit/unit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm::unit {
namespace {

TEST(Unit, NilPayload) {
  const common::SharedBytes bytes = common::SharedBytes::Copy(common::AsBytes("x"));
  struct Case {
    std::string name;
    Payload payload;
    bool nil;
  };
  const std::vector<Case> cases = {
      {"no kind", Payload{}, true},
      {"H.264 with a null list", PayloadH264{}, true},
      {"H.264 with an empty list", PayloadH264(std::vector<common::SharedBytes>{}), false},
      {"H.264 with a NAL unit", PayloadH264({bytes}), false},
      {"VP9 with a null frame", PayloadVP9{}, true},
      {"VP9 with an empty frame", PayloadVP9(common::SharedBytes()), false},
      {"FLAC with a frame", PayloadFLAC(bytes), false},
      {"Opus with a null list", PayloadOpus{}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unit u;
    u.Payload = c.payload;
    EXPECT_EQ(u.NilPayload(), c.nil);
  }
}

TEST(Unit, PayloadListAndBytes) {
  const common::SharedBytes bytes = common::SharedBytes::Copy(common::AsBytes("x"));
  Unit u;
  EXPECT_EQ(PayloadList<PayloadH264>(u), nullptr);
  EXPECT_EQ(PayloadBytes<PayloadVP8>(u), nullptr);
  u.Payload = PayloadH264{};
  EXPECT_EQ(PayloadList<PayloadH264>(u), nullptr);  // null content
  u.Payload = PayloadH264({bytes, bytes});
  ASSERT_NE(PayloadList<PayloadH264>(u), nullptr);
  EXPECT_EQ(PayloadList<PayloadH264>(u)->size(), 2u);
  EXPECT_EQ(PayloadList<PayloadH265>(u), nullptr);  // another kind
  u.Payload = PayloadVP8(bytes);
  ASSERT_NE(PayloadBytes<PayloadVP8>(u), nullptr);
  EXPECT_EQ(PayloadBytes<PayloadVP8>(u)->size(), 1u);
  EXPECT_EQ(PayloadBytes<PayloadVP9>(u), nullptr);
  u.Payload = PayloadVP8{};
  EXPECT_EQ(PayloadBytes<PayloadVP8>(u), nullptr);
}

// A unit that carries only RTP packets (its frame still incomplete) has no
// payload.
TEST(Unit, PacketsOnly) {
  Unit u;
  u.RTPPackets.emplace_back();
  EXPECT_TRUE(u.NilPayload());
}

}  // namespace
}  // namespace velm::unit
