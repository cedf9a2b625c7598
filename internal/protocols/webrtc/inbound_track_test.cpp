#include "internal/protocols/webrtc/inbound_track.hpp"

#include <gtest/gtest.h>

#include "internal/protocols/webrtc/random.hpp"

namespace velm::protocols::webrtc {
namespace {

using rivelka::rtp::HeaderExtension;
using rivelka::rtp::Packet;

Packet WithExtensions(std::vector<HeaderExtension> ext) {
  Packet p;
  p.Extension = true;
  p.ExtensionProfile = rivelka::rtp::ExtensionProfileOneByte;
  p.Extensions = std::move(ext);
  p.Payload = common::SharedBytes(common::Bytes{1, 2, 3});
  return p;
}

TEST(StripTWCCExtension, Cases) {
  // The only element: no extension left at all.
  Packet only = WithExtensions({{3, {0x01, 0x02}}});
  stripTWCCExtension(only, 3);
  EXPECT_FALSE(only.Extension);
  EXPECT_EQ(only.ExtensionProfile, 0);
  EXPECT_TRUE(only.Extensions.empty());
  auto bytes = only.Marshal();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), rivelka::rtp::HeaderSize + 3);

  // With another element, only that one goes.
  Packet two = WithExtensions({{1, {0x61}}, {3, {0x01, 0x02}}, {4, {0x30}}});
  stripTWCCExtension(two, 3);
  EXPECT_TRUE(two.Extension);
  EXPECT_EQ(two.ExtensionProfile, rivelka::rtp::ExtensionProfileOneByte);
  EXPECT_EQ(two.Extensions, (std::vector<HeaderExtension>{{1, {0x61}}, {4, {0x30}}}));

  // Not negotiated (0) or not in the packet: unchanged.
  for (uint8_t id : {0, 5}) {
    Packet p = WithExtensions({{3, {0x01, 0x02}}});
    const Packet before = p;
    stripTWCCExtension(p, id);
    EXPECT_EQ(p, before);
  }
  Packet none;
  stripTWCCExtension(none, 3);
  EXPECT_FALSE(none.Extension);
}

// Sequence numbers as the sender wrote them, padding-only ones marked, and
// those handed on.
TEST(SequenceRenumberer, PaddingAndStart) {
  struct In {
    uint16_t seq;
    bool padding;
  };
  struct Case {
    uint16_t start;
    std::vector<In> in;
    std::vector<uint16_t> out;
  };
  const Case cases[] = {
      {1000, {{50, false}, {51, false}, {52, false}}, {1000, 1001, 1002}},
      // Leading padding: numbering starts with the first packet with payload.
      {1000, {{7, true}, {8, true}, {9, false}, {10, false}}, {1000, 1001}},
      // A padding packet between n and n+2: they leave consecutive.
      {1000, {{20, false}, {21, true}, {22, false}, {23, false}}, {1000, 1001, 1002}},
      // Wrapping on both sides.
      {65535, {{65534, false}, {65535, true}, {0, false}, {1, false}}, {65535, 0, 1}},
      // A gap (a lost packet) stays a gap.
      {0, {{100, false}, {102, false}}, {0, 2}},
  };
  for (const auto& c : cases) {
    SequenceRenumberer r(c.start);
    std::vector<uint16_t> out;
    for (const auto& in : c.in) {
      Packet p;
      p.SequenceNumber = in.seq;
      if (!in.padding) p.Payload = common::SharedBytes(common::Bytes{0xAA});
      if (r.Process(p)) out.push_back(p.SequenceNumber);
    }
    EXPECT_EQ(out, c.out) << c.start;
  }
}

TEST(Random, Numbers) {
  // Two draws of 32 bits are equal once in 2^32.
  auto a = randUint32();
  auto b = randUint32();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(randUint16());
}

}  // namespace
}  // namespace velm::protocols::webrtc
